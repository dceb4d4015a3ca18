// The byte-level half of the decoder: strings, numbers, skipping, record fields and the document
// model. Input reaching a Reader has been checked whole, so nothing here meets a syntax error.
#include <charconv>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_bytes.h"
#include "base/strconv.h"
#include "base/utf8.h"

namespace quelt::json {
namespace internal {
namespace {

// Tests membership, not grammar: it would accept 1-2e. That is enough for NumberText to find where
// a checked number ends, because no comma, bracket, brace or space is in the set.
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The digit must already be known to be hexadecimal. Whatever is neither 0-9 nor a-f is computed
// as if it were A-F.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Reads exactly four bytes, so they must lie inside the input. For 20AC the parts are 0x2000, 0,
// 0xA0 and 0xC, which combine to 0x20AC.
char32_t Hex4(const char* p) {
  return static_cast<char32_t>(HexValue(p[0]) << 12 | HexValue(p[1]) << 8 | HexValue(p[2]) << 4 |
                               HexValue(p[3]));
}

// The closing quote of the string whose text starts at p.
const char* StringEnd(const char* p, const char* end) {
  // The result of memchr is used unchecked, so a closing quote must exist between p and end.
  while (true) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    // An odd run of backslashes before the quote escapes it.
    size_t backslashes = 0;
    // The count may look back past p, but it stops at the opening quote at the latest. In a\" one
    // backslash precedes the quote, so the search goes on after it; in a\\" there are two, which
    // escape each other, and the quote closes the string.
    for (const char* b = q; b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return q;
    p = q + 1;
  }
}

// Field names match keys without regard to ASCII case; the Kelvin sign and the long s in a key
// match k and s, as a full case fold would have them.
bool EqualFoldKey(std::string_view name, std::string_view key) {
  // The two indexes move separately because one letter of name can stand against two or three
  // bytes of key.
  size_t i = 0, j = 0;
  while (i < name.size() && j < key.size()) {
    auto a = static_cast<unsigned char>(name[i]);
    auto b = static_cast<unsigned char>(key[j]);
    if (a == b) {
      ++i, ++j;
      continue;
    }
    // Setting bit 0x20 lowers an ASCII letter but also alters other bytes, so the range check has
    // to follow. A digit, an underscore or a non-ASCII byte in name gets past this point only by
    // the exact comparison above.
    unsigned char lower = a | 0x20;
    bool letter = lower >= 'a' && lower <= 'z';
    if (!letter) return false;
    if (b < 0x80) {
      // Since lower is known to be a letter, equality here can mean only the same letter in either
      // case.
      if ((b | 0x20) != lower) return false;
      ++i, ++j;
    } else if (lower == 'k' && key.substr(j, 3) == "\xE2\x84\xAA") {
      ++i, j += 3;
    } else if (lower == 's' && key.substr(j, 2) == "\xC5\xBF") {
      ++i, j += 2;
    } else {
      return false;
    }
  }
  // Both must be used up, or a name that is merely a prefix of the key, or the reverse, would
  // match.
  return i == name.size() && j == key.size();
}

// The hint is the index after the last field matched and belongs to the caller, who starts it at 0
// for each object. With fields a, b, c and keys b, c, the key b misses at 0 and is searched for,
// which sets the hint to 2, and c then matches at once. An unknown key leaves the hint where it
// was.
const FieldEntry* FindField(const RecordTable& table, std::string_view key, size_t& hint) {
  const auto& fields = table.fields;
  // Input written by this encoder lists the fields in declaration order.
  if (hint < fields.size() && fields[hint].name == key) return &fields[hint++];
  std::optional<size_t> i = MatchKey(table.names, key);
  if (!i) return nullptr;
  hint = *i + 1;
  return &fields[*i];
}

// True when a number whose conversion was out of range is tiny rather than huge.
bool Underflows(std::string_view text) {
  // from_chars reports the same error for both ends of the range, so the size is worked out from
  // the text: the exponent of the first nonzero digit plus the written exponent. For 0.001e-400
  // that is -3 - 400 = -403, tiny; for 123e400 it is 2 + 400 = 402, huge.
  size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  int64_t magnitude = 0;  // decimal exponent of the first significant digit
  bool found = false;
  int64_t int_digits = 0;
  size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  int_digits = static_cast<int64_t>(i - start);
  for (size_t k = start; k < i; ++k) {
    if (text[k] != '0') {
      // For 0012 there are four integer digits and the first nonzero one is at index 2, giving 4 -
      // 2 - 1 = 1, as in 1.2e1.
      magnitude = int_digits - static_cast<int64_t>(k - start) - 1;
      found = true;
      break;
    }
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    size_t frac = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (!found && text[i] != '0') {
        // For 0.05 the 5 is at index 1 of the fraction, giving -1 - 1 = -2. A nonzero integer
        // digit found earlier takes precedence through found.
        magnitude = -static_cast<int64_t>(i - frac) - 1;
        found = true;
      }
      ++i;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    int64_t exp = 0;
    std::string_view e = text.substr(i + 1);
    // from_chars takes a leading minus but not a leading plus.
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    auto res = std::from_chars(e.data(), e.data() + e.size(), exp);
    // An exponent too long for int64 outweighs the position of the digits, so its sign alone
    // answers.
    if (res.ec == std::errc::result_out_of_range) return e[0] == '-';
    // The exponent comes from the input: where the sum would leave int64, its sign decides.
    if (exp < 0 && magnitude < std::numeric_limits<int64_t>::min() - exp) return true;
    if (exp > 0 && magnitude > std::numeric_limits<int64_t>::max() - exp) return false;
    magnitude += exp;
  }
  return magnitude < 0;
}

// A number too small for F becomes a zero that keeps its sign and counts as success, while one too
// large is a failure: 1e-400 gives 0, -1e-400 gives -0 and 1e400 returns false. The end of the
// conversion is not compared with the end of text, so text must be one whole number.
template <class F>
bool ParseFloat(std::string_view text, F* out) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), *out);
  if (res.ec == std::errc()) return true;
  if (res.ec == std::errc::result_out_of_range && Underflows(text)) {
    *out = text[0] == '-' ? -F(0) : F(0);
    return true;
  }
  return false;
}

void AppendReplacement(std::string* out) { out->append("\xEF\xBF\xBD", 3); }

}  // namespace
}  // namespace internal

std::optional<size_t> MatchKey(std::span<const std::string_view> names, std::string_view key) {
  // The exact pass covers all names before the case-blind one starts. With names ID and id, the
  // key id therefore finds index 1, though ID would match it earlier without regard to case.
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (internal::EqualFoldKey(names[i], key)) return i;
  }
  return std::nullopt;
}

namespace internal {

bool ParseFloat64(std::string_view text, double* out) { return ParseFloat(text, out); }
bool ParseFloat32(std::string_view text, float* out) { return ParseFloat(text, out); }

// Takes the text between the quotes and appends to out without clearing it, so callers that want
// only this string clear it first. Plain stretches are gathered from run to p and copied in one go
// by flush, which must run before anything else is appended.
void Unquote(std::string_view raw, std::string* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const auto* end = p + raw.size();
  const unsigned char* run = p;  // first byte not yet copied
  auto flush = [&] {
    out->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };
  // An estimate, not a bound: escapes shrink, but an invalid byte grows from one byte to three.
  out->reserve(out->size() + raw.size());
  // Inside raw a quote is always escaped, so every stop is a backslash or a non-ASCII byte.
  while ((p = SkipPlainText(p, end)) != end) {
    if (*p >= 0x80) {
      // A valid sequence stays in the pending run and is copied with its neighbours; a length of 0
      // marks an invalid one.
      if (size_t len = SequenceLength(p, static_cast<size_t>(end - p))) {
        p += len;
        continue;
      }
      flush();
      AppendReplacement(out);
      // Steps over one byte only, so the bytes after a bad one are judged afresh and may yield
      // further replacements.
      run = ++p;
      continue;
    }
    flush();
    char e = static_cast<char>(p[1]);
    // Moves past the backslash and its letter first, so that the u case finds its digits at p and
    // the others end with p in the right place.
    p += 2;
    switch (e) {
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        char32_t r = Hex4(reinterpret_cast<const char*>(p));
        p += 4;
        if (r >= 0xD800 && r < 0xE000) {
          // A high surrogate followed by an escaped low one joins it; anything else reads as
          // U+FFFD and the next escape is read on its own.
          if (r < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            char32_t r2 = Hex4(reinterpret_cast<const char*>(p) + 2);
            if (r2 >= 0xDC00 && r2 < 0xE000) {
              // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
              // 0x1F600.
              r = 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00);
              p += 6;
            } else {
              r = utf8::kRuneError;
            }
          } else {
            r = utf8::kRuneError;
          }
        }
        utf8::AppendRune(*out, r);
        break;
      }
      default:  // " \ /
        out->push_back(e);
    }
    run = p;
  }
  flush();
}

// Null leaves v as it was. A number keeps its exact spelling, so 1.50 is not turned into 1.5, and
// a string is accepted when its text is a number.
void DecodeNumber(Reader& r, Number& v) {
  switch (r.Peek()) {
    case Kind::kNull:
      r.ReadNull();
      return;
    case Kind::kNumber:
      v.text.assign(r.NumberText());
      return;
    case Kind::kString: {
      std::string_view raw = r.RawValue();
      std::string s;
      // The quotes are cut off and escapes resolved before the check, so validity is judged on the
      // string's meaning rather than its spelling.
      Unquote(raw.substr(1, raw.size() - 2), &s);
      if (!IsValidNumber(s)) {
        r.Fail(NewError("json: invalid number literal, trying to unmarshal " + Quote(raw) +
                        " into Number"));
        return;
      }
      v.text = std::move(s);
      return;
    }
    default:
      r.Mismatch(&TypeName<Number>);
  }
}

void DecodeBytes(Reader& r, std::vector<uint8_t>& v) {
  // StringValue does not check what it stands on, so the next value must already be known to be a
  // string. Decoding goes through a temporary, which leaves v unchanged when the base64 is bad.
  std::string text;
  r.StringValue(&text);
  Result<std::string> bytes = base64::StdEncoding.DecodeString(text);
  if (!bytes.ok()) {
    r.SaveError(bytes.err());
    return;
  }
  v.assign(bytes->begin(), bytes->end());
}

void DecodeValue(Reader& r, Value& v) {
  switch (r.Peek()) {
    case Kind::kNull:
      r.ReadNull();
      // Unlike DecodeNumber, null here replaces the old value.
      v = nullptr;
      return;
    case Kind::kBool:
      v = r.BoolValue();
      return;
    case Kind::kString: {
      std::string s;
      r.StringValue(&s);
      v = std::move(s);
      return;
    }
    case Kind::kNumber: {
      std::string_view text = r.NumberText();
      const char* b = text.data();
      const char* e = b + text.size();
      // "-0" is the one integer text that an integer cannot hold: it stays a double, so that it
      // is written back as -0.
      if (text.find_first_of(".eE") == std::string_view::npos && text != "-0") {
        // Integers try int64 first, then uint64, then double: 9223372036854775808 is one too large
        // for int64 and is held unsigned, and 18446744073709551616 fits neither and ends as a
        // double.
        int64_t i;
        auto res = std::from_chars(b, e, i);
        if (res.ec == std::errc()) {
          v = i;
          return;
        }
        uint64_t u;
        if (text[0] != '-' && std::from_chars(b, e, u).ec == std::errc()) {
          v = u;
          return;
        }
      }
      double d;
      if (!ParseFloat64(text, &d)) {
        // Only a number too large for a double gets here; v keeps its former value.
        r.NumberMismatch(text, &TypeName<double>);
        return;
      }
      v = d;
      return;
    }
    case Kind::kArray: {
      Value array = Value::array();
      auto* elements = array.get_ptr<Value::array_t*>();
      r.ForEachElement([&] {
        // The element exists as null before it is decoded, so one whose decoding fails still holds
        // its place and later indexes do not shift.
        elements->emplace_back();
        DecodeValue(r, elements->back());
      });
      v = std::move(array);
      return;
    }
    case Kind::kObject: {
      Value object = Value::object();
      auto* members = object.get_ptr<Value::object_t*>();
      r.ForEachMember([&](std::string_view key) {
        // A repeated key reaches the same slot, so the last one wins.
        Value& slot = (*members)[std::string(key)];
        // Clears what an earlier duplicate left: for {"a":1,"a":1e400} the second value cannot be
        // stored, and the slot stays null instead of showing 1.
        slot = nullptr;
        DecodeValue(r, slot);
      });
      v = std::move(object);
      return;
    }
  }
}

}  // namespace internal

bool Reader::BoolValue() {
  // One letter decides, as the literal is known to be whole. No space is skipped here, so p_ must
  // be on the literal itself.
  if (*p_ == 't') {
    p_ += 4;
    return true;
  }
  p_ += 5;
  return false;
}

std::string_view Reader::NumberText() {
  // The result is a view into the input, and leading space must already have been skipped.
  const char* start = p_;
  while (p_ < end_ && internal::IsNumberByte(*p_)) ++p_;
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

std::string_view Reader::StringText(bool* verbatim) {
  // Expects p_ on the opening quote and leaves it just after the closing one. The view excludes
  // both quotes, and verbatim says whether it can be used as it stands or needs Unquote.
  const auto* s = reinterpret_cast<const unsigned char*>(p_) + 1;
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  const unsigned char* q = s;
  *verbatim = false;
  while (true) {
    q = internal::SkipPlainText(q, end);
    if (*q == '"') {
      *verbatim = true;
      break;
    }
    // A backslash and an invalid sequence both give 0 here. Either ends the verbatim scan, and
    // StringEnd finds the quote from this point on.
    size_t len = *q >= 0x80 ? internal::SequenceLength(q, static_cast<size_t>(end - q)) : 0;
    if (len == 0) {
      q = reinterpret_cast<const unsigned char*>(
          internal::StringEnd(reinterpret_cast<const char*>(q), end_));
      break;
    }
    q += len;
  }
  p_ = reinterpret_cast<const char*>(q) + 1;
  return std::string_view(reinterpret_cast<const char*>(s), static_cast<size_t>(q - s));
}

void Reader::StringValue(std::string* out) {
  bool verbatim;
  std::string_view text = StringText(&verbatim);
  if (verbatim) {
    out->assign(text);
    return;
  }
  // Unquote appends, so the old content has to go first.
  out->clear();
  internal::Unquote(text, out);
}

// The view points into the input or, for a key that needed unquoting, into scratch_. In the second
// case the next such key overwrites it, so a caller that keeps the key must copy it.
std::string_view Reader::KeyValue() {
  SkipSpace();
  bool verbatim;
  std::string_view text = StringText(&verbatim);
  if (verbatim) return text;
  scratch_.clear();
  internal::Unquote(text, &scratch_);
  return scratch_;
}

void Reader::Skip() {
  SkipSpace();
  switch (*p_) {
    case '"':
      p_ = internal::StringEnd(p_ + 1, end_) + 1;
      return;
    case '{':
    case '[': {
      // One counter serves both bracket kinds, since they are known to pair up. The first pass
      // raises it to 1, which is why the test comes at the end of the loop.
      int depth = 0;
      do {
        char c = *p_;
        // Strings are jumped whole so that brackets in their text are not counted: in {"a":"}"}
        // only the outer braces change the depth.
        if (c == '"') {
          p_ = internal::StringEnd(p_ + 1, end_) + 1;
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          --depth;
        }
        ++p_;
      } while (depth > 0);
      return;
    }
    case 't':
    case 'n':
      p_ += 4;
      return;
    case 'f':
      p_ += 5;
      return;
    default:
      NumberText();
  }
}

std::string_view Reader::RawValue() {
  SkipSpace();
  // Taken after the space is skipped, so the view holds the value alone.
  const char* start = p_;
  Skip();
  return std::string_view(start, static_cast<size_t>(p_ - start));
}

Error Reader::TypeError(std::string value, std::string type, int64_t offset) const {
  // Joins the path of open fields with dots, as in inner.x, while record_ names only the innermost
  // record.
  std::string field;
  for (std::string_view f : fields_) {
    if (!field.empty()) field.push_back('.');
    field.append(f);
  }
  return MakeError<UnmarshalTypeError>(std::move(value), std::move(type), offset,
                                       std::string(record_), std::move(field));
}

// Passes over the value even when an error is already saved, so decoding can go on with the next
// one. Only the first error is recorded, and type_name is called only for that one.
void Reader::Mismatch(TypeNameFn type_name) {
  SkipSpace();
  const char* value = "number";
  switch (*p_) {
    case '"':
      value = "string";
      break;
    case 't':
    case 'f':
      value = "bool";
      break;
    case 'n':
      value = "null";
      break;
    case '[':
    case '{':
      // Containers are reported where they open.
      if (!saved_) SaveError(TypeError(*p_ == '[' ? "array" : "object", type_name(), offset() + 1));
      Skip();
      return;
    default:
      break;
  }
  // For scalars the offset is read after the skip, unlike the containers above.
  Skip();
  if (!saved_) SaveError(TypeError(value, type_name(), offset()));
}

void Reader::NumberMismatch(std::string_view text, TypeNameFn type_name) {
  // Nothing is skipped here: the caller has already read the number.
  if (!saved_) SaveError(TypeError("number " + std::string(text), type_name(), offset()));
}

void Reader::KeyMismatch(std::string_view key, TypeNameFn type_name) {
  if (!saved_) SaveError(TypeError("number " + std::string(key), type_name(), offset()));
}

void Reader::DecodeRecord(const internal::RecordTable& table, void* obj) {
  // Decoding a field may enter this method again for a nested record, so the name and path depth
  // on entry are kept and restored after each field.
  const std::string_view outer_record = record_;
  const size_t outer_depth = fields_.size();
  size_t hint = 0;
  ForEachMember([&](std::string_view key) {
    const internal::FieldEntry* field = internal::FindField(table, key, hint);
    if (field == nullptr) {
      if (options_.disallow_unknown_fields && !saved_) {
        SaveError(MakeError<UnknownFieldError>(std::string(key), offset()));
      }
      // The value is passed over even when the unknown key is an error, or the next member would
      // be read from the wrong place.
      Skip();
      return;
    }
    void* owner = obj;
    // Each step leads from a record to a part inside it that holds the field. With no steps the
    // field belongs to obj itself.
    for (int i = 0; i < field->step_count; ++i) owner = field->steps[i](owner);
    record_ = table.name;
    fields_.push_back(field->name);
    field->decode(owner, *this);
    fields_.resize(outer_depth);
    record_ = outer_record;
  });
}

Result<int64_t> Number::Int64() const { return ParseInt(text, 10, 64); }

Result<double> Number::Float64() const { return ParseFloat(text, 64); }

std::string UnmarshalTypeError::Message() const {
  // Either part is enough for the long form, and the dot is written even if the other is empty.
  if (!record_.empty() || !field_.empty()) {
    return "json: cannot unmarshal " + value_ + " into Go struct field " + record_ + "." + field_ +
           " of type " + type_;
  }
  return "json: cannot unmarshal " + value_ + " into Go value of type " + type_;
}

std::string UnknownFieldError::Message() const { return "json: unknown field " + Quote(field_); }

Result<Value> DecodeDocument(std::string_view data, int depth_limit) {
  Value v;
  DecodeOptions options;
  options.document_depth_limit = depth_limit;
  // On failure the partly decoded document is dropped and only the error is returned.
  if (Error err = Unmarshal(data, &v, options)) return err;
  return v;
}

}  // namespace quelt::json
