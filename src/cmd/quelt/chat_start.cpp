/*
 * Works out the interface language, the account label and the version text for a chat.
 * applyTerminalLanguage hands its result on through the QUELT_LANGUAGE variable, so it has to run
 * before code that reads that variable. The version comes from chatVersionFor, which tries the
 * build version, then the files around the executable, then the source revision; package.json is
 * taken out of app.asar by readAsarFile. The lookups signal failure with an empty string, which
 * sends the caller to its next source, while readAsarFile returns an error with a message.
 */
#include "cmd/quelt/chat_start.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/regexp.h"
#include "base/strings.h"
#include "cmd/quelt/version.h"
#include "config/user_config.h"
#include "localization/localization.h"

#ifndef QUELT_SOURCE_REVISION
#define QUELT_SOURCE_REVISION ""
#endif
#ifndef QUELT_SOURCE_MODIFIED
#define QUELT_SOURCE_MODIFIED 0
#endif

namespace quelt::cmdquelt {

namespace {

// Checked before the JSON buffer is allocated, so a damaged length field cannot ask for more than
// 64 MiB.
constexpr uint32_t kAsarMaxHeader = 0x4000000;
constexpr int64_t kAsarMaxFile = 1 << 20;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Follows symbolic links, so a link placed elsewhere still leads to the real install folder. When
// realpath fails, the path is used as given.
std::string Resolved(std::string_view path) {
  char buf[PATH_MAX];
  std::string p(path);
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

// Built byte by byte, so the result does not depend on the host's byte order. The casts come
// before the shifts because b[3] << 24 could overflow a signed int.
uint32_t LE32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

std::string WithoutV(std::string_view v) {
  v = TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  return std::string(v);
}

// The running program's absolute path.
std::string ExecutablePath() {
  Result<std::string> p = Readlink("/proc/self/exe");
  return p.ok() ? *p : "";
}

}  // namespace

std::string macOSLanguage() {
  Result<std::string> path = LookPath("defaults");
  if (!path.ok()) return "";
  Command cmd({*path, "read", "-g", "AppleLanguages"});
  Result<std::string> out = cmd.Output(Background());
  if (!out.ok()) return "";
  std::string piece;
  // Clears the piece whatever Normalize says, so a rejected tag does not run into the next one.
  // Neighbouring separators give empty pieces, which are skipped.
  auto take = [&]() -> std::string {
    std::string tag = piece.empty() ? "" : localization::Normalize(piece);
    piece.clear();
    return tag;
  };
  for (char c : *out) {
    if (c == ' ' || c == '"' || c == '(' || c == ')' || c == ',' || c == '\n') {
      if (std::string tag = take(); !tag.empty()) return tag;
    } else {
      piece += c;
    }
  }
  // Output that does not end in a separator still has one piece waiting.
  return take();
}

void applyTerminalLanguage() {
  if (!Getenv("QUELT_LANGUAGE").empty()) return;
  std::string home = Getenv("QUELT_HOME");
  if (home.empty()) home = config::HomeDir();
  std::string pref = "auto";
  if (Result<config::UserConfig> doc = config::LoadUserConfig(home); doc.ok() && doc->Desktop) {
    std::string l(TrimSpace(doc->Desktop->Language));
    if (!l.empty()) pref = l;
  }
  std::string lang;
  // A saved language that Normalize rejects leaves lang empty, so the search goes on: "klingon"
  // with LANG=de_DE.UTF-8 ends as de-DE.
  if (pref != "auto") lang = localization::Normalize(pref);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (!lang.empty()) break;
    lang = localization::Normalize(Getenv(name));
  }
  if (lang.empty()) lang = macOSLanguage();
  if (!lang.empty()) ::setenv("QUELT_LANGUAGE", lang.c_str(), 1);
}

// The stored profile's username comes before the top-level one. Blank names count as missing,
// which leaves the bare "HalvikAI".
std::string chatAccount(const config::ProviderConfig& p) {
  if (p.AuthType == config::kAuthTypeHalvikAI) {
    std::optional<config::ProviderConfig> profile = p.Profile(config::kAuthTypeHalvikAI);
    if (profile && profile->HalvikAI) {
      std::string name(TrimSpace(profile->HalvikAI->Username));
      if (!name.empty()) return name + " (HalvikAI)";
    }
    if (p.HalvikAI) {
      std::string name(TrimSpace(p.HalvikAI->Username));
      if (!name.empty()) return name + " (HalvikAI)";
    }
    return "HalvikAI";
  }
  std::string base(TrimSpace(p.APIBase));
  if (!base.empty()) return localization::Text("API key") + " · " + base;
  return "";
}

// Looks name up directly in the top "files" object, so a path with folders is not walked. The size
// is checked before the buffer for it is allocated.
Result<std::string> readAsarFile(const std::string& archive, const std::string& name) {
  std::ifstream in(archive, std::ios::binary);
  if (!in) return Errorf("open %s: no such file", archive);
  unsigned char head[16];
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (in.gcount() != static_cast<std::streamsize>(sizeof head)) {
    return NewError("not an asar archive");
  }
  uint32_t size_field = LE32(head), header = LE32(head + 4), json_len = LE32(head + 12);
  // header counts from byte 8 and so covers two more words besides the JSON: a json_len of 100
  // needs at least 108. Adding in 64 bits keeps a huge json_len from wrapping to a small sum.
  if (size_field != 4 || header > kAsarMaxHeader || json_len == 0 ||
      static_cast<uint64_t>(header) < static_cast<uint64_t>(json_len) + 8) {
    return NewError("not an asar archive");
  }
  std::string text(json_len, '\0');
  in.read(text.data(), json_len);
  if (in.gcount() != static_cast<std::streamsize>(json_len)) return NewError("not an asar archive");
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("files") || !doc["files"].is_object()) {
    return NewError("not an asar archive");
  }
  const nlohmann::json& files = doc["files"];
  auto it = files.find(name);
  auto missing = [&] { return Errorf("asar has no packed %s", name); };
  if (it == files.end() || !it->is_object()) return missing();
  if (it->value("unpacked", false)) return missing();
  auto size_it = it->find("size");
  if (size_it == it->end() || !size_it->is_number_integer()) return missing();
  int64_t size = size_it->get<int64_t>();
  if (size < 0 || size > kAsarMaxFile) return missing();
  auto off_it = it->find("offset");
  int64_t offset = -1;
  if (off_it != it->end() && off_it->is_string()) {
    std::string s = off_it->get<std::string>();
    char* end = nullptr;
    // strtoll reports overflow through errno, hence the reset. An empty string leaves end null and
    // "1x" leaves it on the x, so both keep the offset at -1.
    errno = 0;
    long long v = s.empty() ? -1 : std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') offset = v;
  }
  if (offset < 0) return Errorf("asar entry %s has a bad offset", name);
  in.clear();
  // Offsets count from the end of the header: with a header of 60, offset "3" starts reading at
  // byte 71.
  in.seekg(static_cast<std::streamoff>(8 + static_cast<int64_t>(header) + offset));
  std::string data(static_cast<size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(size));
  if (in.gcount() != static_cast<std::streamsize>(size)) {
    return Errorf("asar entry %s is cut short", name);
  }
  return data;
}

std::string appBundleVersion(std::string_view exe) {
  std::string path = Resolved(exe);
  size_t at = path.rfind("/Contents/Resources/");
  // The test at < 4 keeps at - 4 from wrapping below zero.
  if (at == std::string::npos || at < 4 || path.compare(at - 4, 4, ".app") != 0) return "";
  Result<std::string> plist = ReadFile(path.substr(0, at) + "/Contents/Info.plist");
  if (!plist.ok()) return "";
  static const Regexp bundleVersionRe =
      Regexp::MustCompile(R"(<key>CFBundleShortVersionString</key>\s*<string>([^<]+)</string>)");
  std::vector<std::optional<std::string>> m = bundleVersionRe.FindStringSubmatch(*plist);
  if (m.size() < 2 || !m[1]) return "";
  return std::string(TrimSpace(*m[1]));
}

// Expects app.asar beside the executable, or one folder up when that folder is called bin, in
// upper or lower case.
std::string desktopPackageVersion(std::string_view exe) {
  std::string dir = filepath::Dir(Resolved(exe));
  if (AsciiLower(filepath::Base(dir)) == "bin") dir = filepath::Dir(dir);
  Result<std::string> data = readAsarFile(filepath::Join(dir, "app.asar"), "package.json");
  if (!data.ok()) return "";
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
  if (!doc.is_object()) return "";
  auto name = doc.find("name"), version = doc.find("version");
  if (name == doc.end() || !name->is_string() || *name != "quelt-desktop") return "";
  if (version == doc.end() || !version->is_string()) return "";
  return WithoutV(version->get<std::string>());
}

std::string devVersion(std::string_view revision, bool modified) {
  if (revision.empty()) return "dev";
  return "dev " + std::string(revision.substr(0, 7)) + (modified ? "+" : "");
}

// A blank or "dev" build version counts as unstamped. The bundle is asked before the package, so
// 3.0.1 in Info.plist wins over 1.4.2 in package.json.
std::string chatVersionFor(std::string_view build_version, std::string_view exe,
                           std::string_view revision, bool modified) {
  std::string v(TrimSpace(build_version));
  if (!v.empty() && v != "dev") return WithoutV(v);
  if (!exe.empty()) {
    if (std::string b = appBundleVersion(exe); !b.empty()) return b;
    if (std::string d = desktopPackageVersion(exe); !d.empty()) return d;
  }
  return devVersion(revision, modified);
}

std::string chatVersion() {
  return chatVersionFor(Version(), ExecutablePath(), QUELT_SOURCE_REVISION,
                        QUELT_SOURCE_MODIFIED != 0);
}

}  // namespace quelt::cmdquelt
