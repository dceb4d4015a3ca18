// Session IDs: an accepted ID is one path element naming a folder of its own inside the data
// folder, checking it again changes nothing, and the folder it names is the data folder's child.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/path.h"
#include "fuzz_check.h"
#include "session/ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace quelt;
  const std::string_view raw(reinterpret_cast<const char*>(bytes), size);
  Result<std::string> id = session::ValidateSessionID(raw);
  if (!id.ok()) return 0;
  const std::string& v = *id;
  QUELT_FUZZ_CHECK(!v.empty() && v.front() != '.', v);
  QUELT_FUZZ_CHECK(v.find('/') == std::string::npos && v.find('\\') == std::string::npos, v);
  for (unsigned char c : v) QUELT_FUZZ_CHECK(c >= 0x20 && c != 0x7f, v);
  QUELT_FUZZ_CHECK(session::IsCanonicalSessionID(v), v);
  Result<std::string> again = session::ValidateSessionID(v);
  QUELT_FUZZ_CHECK(again.ok() && *again == v, v);
  Result<std::string> dir = session::SessionDir("/data/home", raw);
  QUELT_FUZZ_CHECK(dir.ok(), v + ": " + dir.err().Message());
  QUELT_FUZZ_CHECK(*dir == "/data/home/" + v && filepath::Dir(*dir) == "/data/home", *dir);
  // A new conversation gets a folder only under an ID that fits the file system's name limit.
  static const size_t limit = session::FileNameLimit("/tmp");
  if (v.size() > limit) QUELT_FUZZ_CHECK(session::checkNewSessionID("/tmp", v), v);
  return 0;
}
