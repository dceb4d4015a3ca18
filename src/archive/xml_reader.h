// An XML token reader for documents that come from outside (office packages): namespaces
// resolved, no DTD loaded, no entity substituted, no network reached; an entity reference other
// than the five predefined ones is an error, and every parse error comes back as the error
// value, never on standard error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "archive/source.h"
#include "base/error.h"
#include "base/result.h"

namespace quelt::archive {

struct XMLName {
  std::string space;  // the namespace URI; "" for none
  std::string local;
};

struct XMLAttr {
  XMLName name;
  std::string value;
};

struct XMLToken {
  enum class Kind { kStart, kEnd, kCharData, kOther };
  Kind kind = Kind::kOther;
  XMLName name;                // kStart and kEnd
  std::vector<XMLAttr> attrs;  // kStart
  std::string text;            // kCharData
};

struct XMLReaderState;

class XMLReader {
 public:
  // Reads the document from src, which must outlive the reader.
  static Result<std::unique_ptr<XMLReader>> New(ByteSource* src);
  ~XMLReader();
  XMLReader(const XMLReader&) = delete;
  XMLReader& operator=(const XMLReader&) = delete;

  // The next token; an empty element gives a start and then an end token. ErrEOF at the end.
  Result<XMLToken> Next();
  // After a start token: the character data directly inside the element (text of child
  // elements left out), up to and including its end token.
  Result<std::string> DecodeElementText();
  // After a start token: passes over the element with everything inside it.
  Error Skip();

 private:
  XMLReader() = default;
  std::unique_ptr<XMLReaderState> s_;
};

}  // namespace quelt::archive
