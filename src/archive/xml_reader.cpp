/*
 * Turns libxml2's pull parser into a stream of XMLToken values. The parser fetches bytes from the
 * ByteSource through readCallback, and failures of the source or the syntax are parked in
 * XMLReaderState, since the callbacks cannot return an Error; Next() looks there after each parser
 * step. Next() also makes up the end token of an empty element, so starts and ends balance.
 * DecodeElementText() and Skip() are built on Next() and rely on that balance to find the end of
 * the element they were called in.
 */
#include "archive/xml_reader.h"

#include <libxml/xmlreader.h>

#include <cstring>

namespace quelt::archive {

// Kept apart from the header so that users of XMLReader do not need the libxml2 headers. Its
// address is given to the parser as callback context, so it must stay in place for as long as the
// parser lives.
struct XMLReaderState {
  ByteSource* src = nullptr;
  xmlTextReaderPtr reader = nullptr;
  Error src_err;             // a failure of the source
  std::string xml_err;       // the first parse error
  bool pending_end = false;  // an empty element's end token is due
  XMLName pending_name;
  bool ended = false;

  ~XMLReaderState() {
    if (reader != nullptr) xmlFreeTextReader(reader);
  }
};

namespace {

// Follows libxml2's convention: a byte count, 0 at the end of the input, -1 on failure. The real
// error is stored in src_err because an int cannot carry it.
int readCallback(void* context, char* buf, int len) {
  auto* s = static_cast<XMLReaderState*>(context);
  if (len <= 0) return 0;
  Result<size_t> n = s->src->Read(std::span<char>(buf, static_cast<size_t>(len)));
  if (!n.ok()) {
    if (Is(n.err(), ErrEOF)) return 0;
    s->src_err = n.err();
    return -1;
  }
  return static_cast<int>(*n);
}

int closeCallback(void*) { return 0; }

void errorCallback(void* context, xmlErrorPtr error) {
  auto* s = static_cast<XMLReaderState*>(context);
  // Only the first error is kept, since later ones are often mere consequences of it.
  if (!s->xml_err.empty() || error == nullptr) return;
  std::string msg = error->message != nullptr ? error->message : "malformed document";
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  s->xml_err = "XML syntax error on line " + std::to_string(error->line) + ": " + msg;
}

// libxml2 returns null for an absent value, such as the namespace of an unqualified name; that
// becomes an empty string.
std::string str(const xmlChar* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

}  // namespace

// Defined here, where XMLReaderState is complete, because unique_ptr needs the full type to delete
// it.
XMLReader::~XMLReader() = default;

Result<std::unique_ptr<XMLReader>> XMLReader::New(ByteSource* src) {
  std::unique_ptr<XMLReader> r(new XMLReader());
  // The state exists before the parser is created because its address goes into the callbacks. It
  // is on the heap, so moving the returned unique_ptr does not change that address.
  r->s_ = std::make_unique<XMLReaderState>();
  r->s_->src = src;
  // No XML_PARSE_NOENT (entities stay references), no DTD loading or validation, no network.
  // The parser's own size limits are lifted: callers bound the bytes they feed it.
  r->s_->reader =
      xmlReaderForIO(readCallback, closeCallback, r->s_.get(), nullptr, nullptr,
                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_HUGE);
  if (r->s_->reader == nullptr) return NewError("xml: cannot start the reader");
  xmlTextReaderSetStructuredErrorHandler(r->s_->reader, errorCallback, r->s_.get());
  return r;
}

Result<XMLToken> XMLReader::Next() {
  XMLReaderState& s = *s_;
  // The end token owed for an empty element goes out before the parser advances, so it comes
  // directly after its start token.
  if (s.pending_end) {
    s.pending_end = false;
    XMLToken t;
    t.kind = XMLToken::Kind::kEnd;
    t.name = std::move(s.pending_name);
    return t;
  }
  if (s.ended) return ErrEOF;
  const int rc = xmlTextReaderRead(s.reader);
  // The stored errors are checked as well as rc. A source failure takes precedence, because the
  // parser may also complain about the input that was cut short by it. After any error ended is
  // set, and further calls give ErrEOF.
  if (rc < 0 || !s.xml_err.empty() || s.src_err) {
    s.ended = true;
    if (s.src_err) return s.src_err;
    return NewError(s.xml_err.empty() ? "XML syntax error" : s.xml_err);
  }
  if (rc == 0) {
    s.ended = true;
    return ErrEOF;
  }
  XMLToken t;
  switch (xmlTextReaderNodeType(s.reader)) {
    case XML_READER_TYPE_ELEMENT: {
      t.kind = XMLToken::Kind::kStart;
      t.name = {str(xmlTextReaderConstNamespaceUri(s.reader)),
                str(xmlTextReaderConstLocalName(s.reader))};
      if (xmlTextReaderHasAttributes(s.reader) == 1) {
        while (xmlTextReaderMoveToNextAttribute(s.reader) == 1) {
          // Namespace declarations are not passed on as attributes; their effect is already in the
          // resolved names.
          if (xmlTextReaderIsNamespaceDecl(s.reader) == 1) continue;
          t.attrs.push_back({{str(xmlTextReaderConstNamespaceUri(s.reader)),
                              str(xmlTextReaderConstLocalName(s.reader))},
                             str(xmlTextReaderConstValue(s.reader))});
        }
        // The cursor must return from the last attribute to the element, or the empty-element test
        // below would be asked about an attribute and give 0.
        xmlTextReaderMoveToElement(s.reader);
      }
      // The parser reports no end node for <br/>, so one is queued here; <br></br> gets a real
      // one.
      if (xmlTextReaderIsEmptyElement(s.reader) == 1) {
        s.pending_end = true;
        s.pending_name = t.name;
      }
      return t;
    }
    case XML_READER_TYPE_END_ELEMENT:
      t.kind = XMLToken::Kind::kEnd;
      t.name = {str(xmlTextReaderConstNamespaceUri(s.reader)),
                str(xmlTextReaderConstLocalName(s.reader))};
      return t;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
    case XML_READER_TYPE_WHITESPACE:
    case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      t.kind = XMLToken::Kind::kCharData;
      t.text = str(xmlTextReaderConstValue(s.reader));
      return t;
    // The predefined entities and character references arrive as ordinary text, so a node of this
    // kind is a reference to some other entity, and reading stops there.
    case XML_READER_TYPE_ENTITY_REFERENCE:
    case XML_READER_TYPE_ENTITY:
      s.ended = true;
      return NewError("XML syntax error: entity reference &" +
                      str(xmlTextReaderConstLocalName(s.reader)) + "; is not allowed");
    default:
      t.kind = XMLToken::Kind::kOther;
      return t;
  }
}

// Child elements are consumed whole by Skip(), so the first end token seen here belongs to the
// element itself. For <t>one <i>inner</i>two</t> the result is "one two". If the input ends first,
// the error from Next() is returned and the text gathered so far is dropped.
Result<std::string> XMLReader::DecodeElementText() {
  std::string out;
  for (;;) {
    QUELT_ASSIGN_OR_RETURN(XMLToken t, Next());
    switch (t.kind) {
      case XMLToken::Kind::kCharData:
        out += t.text;
        break;
      case XMLToken::Kind::kStart:
        if (Error err = Skip()) return err;
        break;
      case XMLToken::Kind::kEnd:
        return out;
      default:
        break;
    }
  }
}

Error XMLReader::Skip() {
  // Starts at 1 for the start token the caller has already taken. Inside
  // <skip><x><y/></x>text</skip> the depth runs 2, 3, 2, 1, 0.
  int depth = 1;
  while (depth > 0) {
    Result<XMLToken> t = Next();
    // An end of input inside an element becomes a syntax error, so a caller that stops on ErrEOF
    // does not take it for the normal end of the document.
    if (!t.ok())
      return Is(t.err(), ErrEOF) ? NewError("XML syntax error: unexpected EOF") : t.err();
    if (t->kind == XMLToken::Kind::kStart) ++depth;
    if (t->kind == XMLToken::Kind::kEnd) --depth;
  }
  return {};
}

}  // namespace quelt::archive
