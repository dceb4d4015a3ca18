/*
 * Turns a link into installed skills: the handler decodes the arguments, resolves the link to an
 * archive address and a slug, downloads the archive into memory, unpacks it into a new temporary
 * folder and passes the folders that hold a SKILL.md to the registry's installer, one by one.
 * Errors travel back as values, and the first one ends the call. The temporary folder goes when
 * the call ends, so the installer must be done with it by the time it returns. Between calls the
 * handler keeps just its options and a weak reference to the registry.
 */
#include "tools/install_skill.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include "archive/zip.h"
#include "base/format.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/regexp.h"
#include "base/scope_exit.h"
#include "base/strings.h"
#include "base/url.h"
#include "net/http_client.h"
#include "tools/registry.h"
#include "tools/registry_services.h"
#include "tools/tool_modules.h"

namespace quelt::tools {
namespace {

// The property name "url" has to stay equal to the key given to QUELT_JSON_RECORD below, or the
// argument the model sends would not reach URL.
constexpr std::string_view kInstallSkillSchema =
    R"({"type":"object","properties":{"url":{"type":"string","description":"GitHub repo URL or direct ZIP URL"}},"required":["url"]})";

// Used twice: resolveSkillSource appends it to a repository address, and downloadZip searches for
// the same text to swap in the master branch.
constexpr std::string_view kMainArchive = "/archive/refs/heads/main.zip";
constexpr std::string_view kMasterArchive = "/archive/refs/heads/master.zip";
// Applies to a single GET, so a download that falls back from main to master can take up to 120
// seconds.
constexpr auto kDownloadTimeout = std::chrono::seconds(60);

struct installSkillArgs {
  std::string URL;
};
QUELT_JSON_RECORD(installSkillArgs, (URL, "url"));

std::string installSkillDescription(std::string_view host) {
  return Sprintf(
      "Install a skill from a URL and activate it for use in this conversation. Accepts a direct "
      "ZIP download URL or a GitHub repo URL (https://%s/user/repo). After install the skill is "
      "immediately available — no restart needed. Use this when the user provides a skill link "
      "or asks to add a skill package.",
      host);
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

// One GET with its own deadline; the body is read up to the download bound and the rest left.
struct fetched {
  // Stays 0 when no response arrived; err is set in that case.
  int status = 0;
  std::string body;
  Error err;
};
// A status of 400 or more is not an error here: it comes back in status with an empty body and err
// unset, which lets downloadZip tell a 404 from a failed connection.
fetched fetchOnce(const Context& ctx, net::HTTPClient& client, const std::string& address) {
  std::pair<Context, CancelFunc> timed = WithTimeout(ctx, kDownloadTimeout);
  const Context& req_ctx = timed.first;
  // Scope exits run in reverse order, so the response is closed first and its context cancelled
  // after that.
  ScopeExit cancel_on_exit([&timed] { timed.second(); });
  net::HTTPRequest req;
  req.url = address;
  quelt::Result<std::unique_ptr<net::HTTPResponse>> resp = client.Do(req_ctx, std::move(req));
  if (!resp.ok()) return {0, "", resp.err()};
  std::unique_ptr<net::HTTPResponse> r = std::move(*resp);
  ScopeExit close_body([&r] { r->Close(); });
  fetched out;
  out.status = r->status;
  if (r->status >= 400) return out;
  // Each request asks for at most the room left, so 800 full chunks of 64 KiB reach the bound of
  // 52428800 bytes exactly. A longer body comes back cut there, with err unset.
  while (static_cast<int64_t>(out.body.size()) < kSkillZipMaxDownloadBytes) {
    const size_t want = std::min<size_t>(
        64 * 1024, static_cast<size_t>(kSkillZipMaxDownloadBytes) - out.body.size());
    quelt::Result<std::string> chunk = r->ReadSome(req_ctx, want);
    if (!chunk.ok()) {
      if (Is(chunk.err(), ErrEOF)) break;
      // The bytes read so far stay in body, but downloadZip looks at err first and drops them.
      out.err = chunk.err();
      return out;
    }
    out.body += *chunk;
  }
  return out;
}

// Writes one entry's bytes to target, counting them against the per-file and whole-archive
// bounds before they reach the disk.
Error writeEntry(const archive::ZipReader& reader, const archive::ZipEntry& entry,
                 const std::string& target, const SkillZipLimits& limits, int64_t& total) {
  quelt::Result<std::unique_ptr<archive::ByteSource>> src =
      reader.OpenEntry(entry, limits.MaxFileBytes);
  if (!src.ok()) return src.err();
  // The staging folder is new and holds no links, so a link can only come from us: refuse one.
  quelt::Result<File> out = File::Open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (!out.ok()) return out.err();
  std::string buf(64 * 1024, '\0');
  // written starts afresh for each entry, while total belongs to unzipInto and runs on across the
  // whole archive.
  int64_t written = 0;
  for (;;) {
    quelt::Result<size_t> n = (*src)->Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    const auto count = static_cast<int64_t>(*n);
    // Both bounds are inclusive and tested before the write. With a total bound of 12 and two
    // files of 8 bytes, the first brings total to 8 and the second is refused once it would pass 4
    // bytes.
    if (written + count > limits.MaxFileBytes) {
      return Errorf("zip entry %q exceeds file size limit", entry.name);
    }
    if (total + count > limits.MaxTotalBytes) {
      return Errorf("zip exceeds expanded size limit %d", limits.MaxTotalBytes);
    }
    if (Error err = out->Write(std::string_view(buf.data(), *n))) return err;
    written += count;
    total += count;
  }
  out->Close().IgnoreError();
  return Error();
}

// Goes on below a folder that has a SKILL.md, so a skill nested in another becomes a root of its
// own. The name is compared exactly, and a folder called SKILL.md is entered, not counted.
Error walkSkills(const std::string& dir, std::vector<std::string>& roots) {
  quelt::Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) return entries.err();
  for (const DirEntry& e : *entries) {
    const std::string path = filepath::Join(dir, e.name);
    if (e.IsDir()) {
      if (Error err = walkSkills(path, roots)) return err;
    } else if (e.name == "SKILL.md") {
      roots.push_back(dir);
    }
  }
  return Error();
}

}  // namespace

// A host that is unset or blank leaves the default in place. The host is lowercased because
// resolveSkillSource compares it with the link case by case.
InstallSkillOptions InstallSkillOptionsFromEnv(const EnvLookup& env) {
  InstallSkillOptions options;
  if (std::optional<std::string> host = env("QUELT_GITHUB_WEB_HOST")) {
    std::string_view trimmed = TrimSpace(*host);
    if (!trimmed.empty()) options.GitHubHost = AsciiLower(trimmed);
  }
  net::ClientOptions client;
  if (std::optional<std::string> ca = env("QUELT_SKILL_DOWNLOAD_CA_FILE")) {
    client.ca_file = std::string(TrimSpace(*ca));
  }
  options.Client = net::NewHTTPClient(std::move(client));
  return options;
}

// Reduces text to a-z, 0-9, "-" and ".", with neither of the last two at the ends; the result may
// be empty. "  _Ab c.D_-é " is trimmed and lowered, its underscores become dashes, the space and
// the bytes of é drop out to leave "-abc.d--", and trimming the ends gives "abc.d".
std::string normaliseSlug(std::string_view text) {
  std::string lowered = ReplaceAll(ToLower(TrimSpace(text)), "_", "-");
  std::string kept;
  for (char c : lowered) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') kept += c;
  }
  const size_t begin = kept.find_first_not_of("-.");
  // Nothing but dashes and dots was left; substr would throw on this position.
  if (begin == std::string::npos) return "";
  const size_t end = kept.find_last_not_of("-.");
  return kept.substr(begin, end - begin + 1);
}

skillSource resolveSkillSource(std::string_view link, std::string_view github_host) {
  const Regexp repo_re = Regexp::MustCompile("^https?://" + Regexp::QuoteMeta(github_host) +
                                             "/([^/]+)/([^/]+?)(?:\\.git)?/?$");
  skillSource out;
  std::vector<std::optional<std::string>> m = repo_re.FindStringSubmatch(link);
  if (!m.empty()) {
    const std::string owner = m[1].value_or("");
    std::string name = m[2].value_or("");
    if (name.ends_with(".git")) name.resize(name.size() - 4);
    out.ArchiveURL =
        Sprintf("https://%s/%s/%s%s", github_host, owner, name, std::string(kMainArchive));
    out.Slug = normaliseSlug(name);
    return out;
  }
  quelt::Result<url::URL> parsed = url::Parse(link);
  if (!parsed.ok() || parsed->Scheme.empty() || parsed->Host.empty()) {
    out.Err = Errorf("unrecognised skill URL: %s (want GitHub repo URL or direct ZIP URL)", link);
    return out;
  }
  // Only the path decides, so "My_Skill.zip?token=1" passes and "dl?f=a.zip" does not. The link is
  // then fetched as given, query included.
  if (!AsciiLower(parsed->Path).ends_with(".zip")) {
    out.Err = Errorf("URL must be a GitHub repo or end with .zip: %s", link);
    return out;
  }
  out.ArchiveURL = std::string(link);
  std::string base = filepath::Base(parsed->Path);
  if (base.ends_with(".zip")) base.resize(base.size() - 4);
  out.Slug = normaliseSlug(base);
  // A file name like "___.zip" normalises to nothing, and the handler refuses an empty slug.
  if (out.Slug.empty()) out.Slug = "custom-skill";
  return out;
}

// Tries the master branch only after a 404 on an address that contains the main archive path,
// which a direct link may do as well. Other statuses and transport errors are final. address
// follows the last request, so the HTTP error names the archive that was really asked for.
quelt::Result<std::string> downloadZip(const Context& ctx, net::HTTPClient& client,
                                       const std::string& archive_url) {
  fetched got = fetchOnce(ctx, client, archive_url);
  std::string address = archive_url;
  if (!got.err && got.status == 404) {
    if (size_t at = archive_url.find(kMainArchive); at != std::string::npos) {
      address = archive_url;
      address.replace(at, kMainArchive.size(), kMasterArchive);
      got = fetchOnce(ctx, client, address);
    }
  }
  if (got.err) return got.err;
  if (got.status >= 400) return Errorf("HTTP %d from %s", got.status, address);
  return std::move(got.body);
}

// A slug from normaliseSlug holds no slash, so the pattern cannot lead into another folder.
quelt::Result<std::string> makeInstallTempDir(std::string_view slug) {
  return MkdirTemp("", Sprintf("quelt-skill-%s-*", slug));
}

// Stops at the first bad entry and leaves what was already written; removing the target is up to
// the caller.
Error unzipInto(std::string_view data, const std::string& target, const SkillZipLimits& limits) {
  // Declared before the reader, which works through its address, so that it is destroyed after it.
  archive::BytesRandomAccess src(data);
  quelt::Result<std::unique_ptr<archive::ZipReader>> reader =
      archive::ZipReader::Open(&src, limits.MaxEntries);
  if (!reader.ok()) return reader.err();
  const std::vector<archive::ZipEntry>& entries = (*reader)->Entries();
  if (entries.size() > limits.MaxEntries) {
    return Errorf("zip contains more than %d entries", limits.MaxEntries);
  }
  int64_t total = 0;
  for (const archive::ZipEntry& entry : entries) {
    // The checks look at the cleaned name, since ".." inside a name may be harmless:
    // "./pack/a/x/../ref.md" becomes "pack/a/ref.md" and is accepted, while "a/../../outside/evil"
    // becomes "../outside/evil" and is refused.
    const std::string cleaned = filepath::Clean(entry.name);
    if (cleaned.starts_with("..") || cleaned.starts_with("/") ||
        cleaned.find("../") != std::string::npos) {
      return Errorf("zip entry escapes target dir: %s", entry.name);
    }
    const std::string path = filepath::Join(target, cleaned);
    // A folder is told by the closing slash of the name as stored, so this asks entry.name and not
    // the cleaned form.
    if (entry.name.ends_with("/")) {
      if (Error err = MkdirAll(path, 0755)) return err;
      continue;
    }
    // An archive may list a file without listing its folders first.
    if (Error err = MkdirAll(filepath::Dir(path), 0755)) return err;
    // A link entry is written as a file holding the link text, like any other entry.
    if (Error err = writeEntry(**reader, entry, path, limits, total)) return err;
  }
  return Error();
}

// Success means at least one root. Sorting makes the install order independent of the directory
// listing and puts a folder before those nested in it.
quelt::Result<std::vector<std::string>> locateSkillRoots(const std::string& dir) {
  std::vector<std::string> roots;
  if (Error err = walkSkills(dir, roots)) return err;
  if (roots.empty()) return Errorf("no SKILL.md found in extracted archive: %s", dir);
  std::sort(roots.begin(), roots.end());
  return roots;
}

// The reference is weak so that a handler does not keep its registry alive. Skills are installed
// one at a time with no rollback: when a later one fails, the earlier ones stay installed.
ToolFunc installSkillHandler(std::weak_ptr<const Registry> registry, InstallSkillOptions options) {
  // Made once here, so that calls of this handler share one client.
  if (!options.Client) options.Client = net::NewHTTPClient();
  return [registry = std::move(registry), options = std::move(options)](
             const Context& ctx, const ToolArguments& arguments) -> TextResult {
    installSkillArgs args;
    if (Error err = arguments.Decode(&args)) return {"", Errorf("parse args: %w", err)};
    const std::string link(TrimSpace(args.URL));
    if (link.empty()) return {"", NewError("url is required")};
    skillSource source = resolveSkillSource(link, options.GitHubHost);
    if (source.Err) return {"", source.Err};
    quelt::Result<std::string> data = downloadZip(ctx, *options.Client, source.ArchiveURL);
    // After a fallback this names the main address, and the wrapped error names the master one.
    if (!data.ok()) return {"", Errorf("download %s: %w", source.ArchiveURL, data.err())};
    quelt::Result<std::string> staging = makeInstallTempDir(source.Slug);
    if (!staging.ok()) return {"", Errorf("create install staging dir: %w", staging.err())};
    const std::string dir = *staging;
    // Set up right after the folder exists, so that the returns below, the successful one
    // included, remove it.
    ScopeExit remove_staging([&dir] { RemoveAll(dir).IgnoreError(); });
    if (Error err = unzipInto(*data, dir)) return {"", Errorf("unzip: %w", err)};
    quelt::Result<std::vector<std::string>> roots = locateSkillRoots(dir);
    if (!roots.ok()) return {"", roots.err()};
    std::set<std::string> used;
    std::vector<std::string> components;
    for (const std::string& root : *roots) {
      const std::string folder = filepath::Base(root);
      // A lone skill takes its slug from the link, because its folder may be the staging folder
      // itself, with a generated name, or the archive's top folder. With several skills the folder
      // names tell them apart.
      const std::string slug = roots->size() == 1 ? source.Slug : normaliseSlug(folder);
      // insert reports false for a slug already taken: "Alpha" and "alpha" both become "alpha", so
      // the second is refused.
      if (slug.empty() || !used.insert(slug).second) {
        return {"", Errorf("skill collection contains duplicate or unsafe slug: %q", folder)};
      }
      // Locked for each skill, so the registry is held only while one install runs, and closing
      // down between two of them ends the call with an error.
      std::shared_ptr<const Registry> live = registry.lock();
      if (!live) return {"", NewError("tool registry is closed")};
      quelt::Result<InstallSkillResult> installed = live->installSkill(ctx, {slug, link, root});
      if (!installed.ok()) {
        return {"", Errorf("install Skill as v4 Component: %w", installed.err())};
      }
      components.push_back(installed->ComponentID);
    }
    return {Sprintf("%d skills installed and activated.\n- Source: %s\n- Components: %s\n- "
                    "Available immediately via load_skill and visible in Skills management.",
                    roots->size(), link, joinComma(components)),
            Error()};
  };
}

void RegisterInstallSkill(Registry& registry, InstallSkillOptions options) {
  // Built before options is moved into the handler below, which would leave GitHubHost unusable.
  // The text shows the model the configured host.
  std::string description = installSkillDescription(options.GitHubHost);
  registry.Module(HostModule)
      .Register("install_skill", std::move(description),
                json::RawMessage(std::string(kInstallSkillSchema)),
                installSkillHandler(registry.weak_from_this(), std::move(options)));
}

}  // namespace quelt::tools
