// The byte-level half of the encoder: strings, numbers, raw members and the document model.
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_bytes.h"
#include "base/strconv.h"

namespace quelt::json {
namespace internal {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Without short_escapes, backspace and form feed fall through to the six-character form, as other
// control characters do.
void AppendEscape(std::string& out, unsigned char c, bool short_escapes) {
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    case '\b':
      if (short_escapes) {
        out.append("\\b", 2);
        return;
      }
      break;
    case '\f':
      if (short_escapes) {
        out.append("\\f", 2);
        return;
      }
      break;
    default:
      break;
  }
  char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(buf, 6);
}

// Writes the shortest digits of a finite v in plain decimal: the digits come from the scientific
// form, so that large values end in zeros (1234567890123456800) rather than in the binary
// value's exact digits.
template <class F>
void AppendFixed(std::string& out, F v) {
  // Splits the scientific text into bare digits and an exponent, then places the point by hand.
  // The sign is written first so that digits holds nothing else. v must not be zero or out of the
  // range AppendFloat lets through.
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
  if (text[0] == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  size_t e = text.find('e');
  int exp = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars does not accept the plus that to_chars writes.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // The shortest form of a double has at most 17 significant digits, so this has room to spare.
  char digits[32];
  size_t n = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  // For 1.2e-04 this writes 0. then three zeros then 12, giving 0.00012.
  if (exp < 0) {
    out.append("0.", 2);
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    // The point falls at or after the last digit: 1.2e+05 has two digits and needs six places, so
    // four zeros follow.
    out.append(digits, n);
    out.append(static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    // The point falls among the digits: 1.2345e+03 gives 1234, the point, then 5.
    out.append(digits, static_cast<size_t>(exp) + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - static_cast<size_t>(exp) - 1);
  }
}

template <class F>
void AppendFloat(Writer& w, std::string& out, F v) {
  // JSON has no form for these values, so the writer is failed and nothing is appended.
  if (!std::isfinite(v)) {
    w.Fail(NewError(std::string("json: unsupported value: ") +
                    (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    return;
  }
  // The exponent form outside [1e-6, 1e21), as the stored formats write numbers.
  F a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 and would otherwise take the exponent form. Positive
  // exponents begin at 21 here, so only negative ones can carry a padding zero.
  if (a != 0 && (a < F(1e-6) || a >= F(1e21))) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    size_t n = static_cast<size_t>(res.ptr - buf);
    // e-07 becomes e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  if (a == 0) {
    // Comparison cannot tell -0 from 0, so the sign bit is asked. DecodeValue keeps -0 as a
    // double, and this writes it back unchanged.
    out.append(std::signbit(v) ? "-0" : "0");
    return;
  }
  AppendFixed(out, v);
}

}  // namespace

// Mirrors DecodeValue: signed, unsigned and floating numbers each go to their own writer, so large
// integers do not pass through a double.
void EncodeValue(Writer& w, const Value& v) {
  using T = Value::value_t;
  switch (v.type()) {
    case T::null:
      w.Null();
      return;
    case T::boolean:
      w.Bool(*v.get_ptr<const Value::boolean_t*>());
      return;
    case T::number_integer:
      w.Int(*v.get_ptr<const Value::number_integer_t*>());
      return;
    case T::number_unsigned:
      w.Uint(*v.get_ptr<const Value::number_unsigned_t*>());
      return;
    case T::number_float:
      w.Float64(*v.get_ptr<const Value::number_float_t*>());
      return;
    case T::string:
      w.String(*v.get_ptr<const Value::string_t*>());
      return;
    case T::array: {
      std::string& out = w.out();
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.get_ptr<const Value::array_t*>()) {
        // The comma goes before every element but the first, so an empty array comes out as [].
        if (!first) out.push_back(',');
        first = false;
        EncodeValue(w, e);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      std::string& out = w.out();
      out.push_back('{');
      bool first = true;
      // Members are written in the iteration order of object_t; nothing is sorted here.
      for (const auto& [key, e] : *v.get_ptr<const Value::object_t*>()) {
        if (!first) out.push_back(',');
        first = false;
        w.String(key);
        out.push_back(':');
        EncodeValue(w, e);
      }
      out.push_back('}');
      return;
    }
    // The document model can hold these two kinds but JSON cannot, so they fail the writer.
    case T::binary:
      w.Fail(NewError("json: unsupported type: binary value"));
      return;
    case T::discarded:
      w.Fail(NewError("json: unsupported value: discarded value"));
      return;
  }
}

bool ValueIsNull(const Value& v) { return v.is_null(); }

void EncodeBytes(Writer& w, const std::vector<uint8_t>& v) {
  // An empty vector becomes an empty JSON string, not null.
  std::string_view bytes(reinterpret_cast<const char*>(v.data()), v.size());
  w.String(base64::StdEncoding.EncodeToString(bytes));
}

}  // namespace internal

void Writer::Int(int64_t v) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room here or in Uint.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::Uint(uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, static_cast<size_t>(res.ptr - buf));
}

void Writer::Float64(double v) { internal::AppendFloat(*this, *out_, v); }

// The value stays a float, so its shortest digits are those of a float: 0.1f gives 0.1, where
// widening it to double first would give 0.10000000149011612.
void Writer::Float32(float v) { internal::AppendFloat(*this, *out_, v); }

// Works like Unquote in reverse: bytes from run to p wait to be copied, and flush must come before
// each escape to keep the order.
void Writer::String(std::string_view s) {
  std::string& out = *out_;
  const bool html = options_.escape_html;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const unsigned char* run = p;  // first byte not yet copied
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };
  // Covers the text and its two quotes; escapes may still make the buffer grow.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  while ((p = internal::SkipSafeText(p, end, html)) != end) {
    unsigned char c = *p;
    if (c < 0x80) {
      flush();
      internal::AppendEscape(out, c, options_.short_escapes);
      run = ++p;
      continue;
    }
    size_t len = internal::SequenceLength(p, static_cast<size_t>(end - p));
    if (len == 0) {
      flush();
      // An invalid byte becomes the six-character escape, whereas Unquote appends the character's
      // own three bytes. Only one byte is passed, so the next is judged afresh.
      out.append("\\ufffd", 6);
      run = ++p;
    } else if (c == 0xE2 && p[1] == 0x80 && (p[2] & ~1) == 0xA8) {
      flush();
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so clearing the lowest bit matches both with
      // one test. They are legal in JSON but long ended a line in JavaScript source. The branch
      // does not depend on html.
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
      run = p;
    } else {
      p += len;
    }
  }
  flush();
  out.push_back('"');
}

void Writer::RawJSON(std::string_view json) {
  // CompactValid does no checking of its own results here, so the text is validated first, and on
  // failure nothing is appended.
  if (Error err = internal::Validate(json, DecodeOptions{})) {
    Fail(NewError("json: error calling MarshalJSON for type json.RawMessage: " + err.Message()));
    return;
  }
  internal::CompactValid(out_, json, options_.escape_html);
}

void Writer::NumberText(std::string_view text) {
  // Empty text is written as 0; any other text must be a valid number and is copied as spelled, so
  // 1.50 stays 1.50.
  if (text.empty()) {
    out_->push_back('0');
    return;
  }
  if (!internal::IsValidNumber(text)) {
    Fail(NewError("json: invalid number literal " + Quote(text)));
    return;
  }
  out_->append(text);
}

}  // namespace quelt::json
