// Types shared by the HTTP client and server: header fields and status texts.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelt::net {

// The canonical form of a header field name: the first letter and every letter after a hyphen
// upper case, the rest lower case ("content-type" -> "Content-Type"). A name holding a byte that
// is not allowed in a field name (a space, a colon, a control byte) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

// True when s is a valid field name (an HTTP token: letters, digits and !#$%&'*+-.^_`|~). The
// same rule holds for method names.
bool ValidHeaderFieldName(std::string_view s);

// Header fields of a request or a response: a multi-map from canonical field names to values,
// looked up without regard to case. Keys iterate in byte order of their canonical form.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  Header() = default;
  // Adds each pair in order: Header{{"Accept", "a"}, {"Accept", "b"}} holds two values.
  Header(std::initializer_list<std::pair<std::string, std::string>> fields);

  // The first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  // Every value of key in the order added; empty when absent.
  const std::vector<std::string>& Values(std::string_view key) const;
  bool Has(std::string_view key) const;

  // Replaces every value of key with value.
  void Set(std::string_view key, std::string value);
  // Appends value to the values of key.
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);

  // Number of distinct keys.
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  Map::const_iterator begin() const { return fields_.begin(); }
  Map::const_iterator end() const { return fields_.end(); }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  Map fields_;
};

// The reason phrase of a status code ("Not Found"); "" for an unknown code.
std::string_view StatusText(int code);

}  // namespace quelt::net
