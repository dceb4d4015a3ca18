/*
 * Freezes the model settings of a run into a JSON file named by the SHA-256 of its bytes, and
 * later rebuilds a provider from that file. A catalogue model is stored as version 1 with its
 * whole execution description, while a service reached by API key is stored as version 2 with only
 * a fingerprint of its settings. The order is newRunConfiguration for the bytes,
 * saveRunConfiguration for the reference, and restoreRunConfiguration with that reference.
 * Credentials come from the current provider snapshot at restore time, not from the file. Each
 * load checks the hash and validates the contents again.
 */
#include "agent/run/run_config_freeze.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "agent/model/model_catalog_runtime.h"
#include "agent/model/model_selection.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "modelcatalog/service.h"
#include "modelcatalog/validate.h"
#include "provider/construct.h"

namespace quelt::agent {

// These three texts are for failures the user can mend, unlike the general
// errRecoveryConfiguration. This one asks for the original custom service settings and a valid
// authorization, and is returned when the fingerprint or mode differs or no credential is present.
const Error errRestoreCustomService =
    NewError("请恢复此执行端原自定义模型服务配置及有效授权后重试");
// Returned when the settings match but no provider could be built from them.
const Error errCustomServiceUnavailable = NewError("原自定义模型服务暂不可用");
// The catalogue counterpart: the mode or origin has changed, or the credential is missing.
const Error errRestoreCatalogService = NewError("请恢复此执行端原模型服务的有效授权后重试");

namespace {

// The one text containing "://" that safeExecutionValues accepts, because a JSON Schema names its
// dialect by this address.
constexpr std::string_view kMetaSchema2020 = "https://json-schema.org/draft/2020-12/schema";
// Both limits count bytes, so a name in a multi-byte script reaches them with fewer characters. A
// length equal to the limit is accepted.
constexpr int64_t kMaxCustomModelBytes = 512;
constexpr int64_t kMaxCustomEffortBytes = 128;

// The request parameters a frozen rule or reasoning level may touch.
constexpr std::array<std::string_view, 21> kAllowedParameters = {"seed",
                                                                 "stop",
                                                                 "model",
                                                                 "top_k",
                                                                 "top_p",
                                                                 "stream",
                                                                 "thinking",
                                                                 "reasoning",
                                                                 "max_tokens",
                                                                 "temperature",
                                                                 "tool_choice",
                                                                 "output_config",
                                                                 "stop_sequences",
                                                                 "stream_options",
                                                                 "enable_thinking",
                                                                 "response_format",
                                                                 "presence_penalty",
                                                                 "reasoning_effort",
                                                                 "frequency_penalty",
                                                                 "parallel_tool_calls",
                                                                 "max_completion_tokens"};

std::atomic<bool> useOpenat2{true};

// The reason goes to the log; the caller only ever sees errRecoveryConfiguration.
Error refuse(std::string_view reason) {
  log::Warn("run configuration validation failed", "reason", reason);
  return errRecoveryConfiguration;
}

// Exactly 64 lower-case hexadecimal digits: the hex form of 32 bytes that re-encodes to itself.
bool isDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Only the first segment is compared with the list, so "/thinking/budget" is judged as "thinking"
// and accepted. One leading slash is optional; "", "/" and "//seed" have an empty first segment
// and are refused.
bool allowedParameterPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string_view first = path.substr(0, path.find('/'));
  if (first.empty()) return false;
  return std::find(kAllowedParameters.begin(), kAllowedParameters.end(), first) !=
         kAllowedParameters.end();
}

std::string settingsOrigin(const config::ProviderConfig& cfg) {
  return catalogOrigin(cfg.Normalized().APIBase);
}

// ---- the one-model catalogue document a configuration is checked as ----
//
// Written by hand rather than from the records: the catalogue's schema wants objects and arrays
// where an empty member of a record would be written as null, and the raw JSON members must keep
// the exact number texts the validator compares.

void writeLocalizedEmpty(json::Writer& w) { w.out().append(R"({"zh":"","en":""})"); }

void writeStrings(json::Writer& w, const std::vector<std::string>& items) {
  w.out().push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) w.out().push_back(',');
    w.String(items[i]);
  }
  w.out().push_back(']');
}

// An empty value must still write something, since a member name with nothing after the colon
// would not be JSON.
void writeRaw(json::Writer& w, const json::RawMessage& raw) {
  if (raw.empty()) {
    w.Null();
  } else {
    w.RawJSON(raw.bytes);
  }
}

// Members the configuration does not keep, such as the sort order and the summary, get fixed
// fillers so that the validator sees a complete model. The brackets are opened and closed in
// separate append calls, so a member added here must go between the right pair.
void writeCatalogModel(json::Writer& w, const runConfiguration& c) {
  const executionModel& e = c.Execution;
  std::string& out = w.out();
  out.append(R"({"id":)");
  w.String(c.Model);
  out.append(R"(,"display_name":)");
  w.String(c.Model);
  out.append(R"(,"sort_order":0,"updated_at":0,"config_version":)");
  w.String(e.Version);
  out.append(R"(,"rate_badge":null,"context_window":)");
  w.Int(e.Window);
  out.append(R"(,"input_modalities":)");
  writeStrings(w, e.Input);
  out.append(R"(,"output_modalities":)");
  writeStrings(w, e.Output);
  out.append(R"(,"protocol":{"type":)");
  w.String(e.Protocol.Type);
  out.append(R"(,"method":)");
  w.String(e.Protocol.Method);
  out.append(R"(,"path":)");
  w.String(e.Protocol.Path);
  out.append(R"(,"authentication":)");
  w.String(e.Protocol.Authentication);
  out.append(R"(,"headers":{)");
  bool first = true;
  for (const auto& [name, value] : e.Protocol.Headers) {
    if (!first) out.push_back(',');
    first = false;
    w.String(name);
    out.push_back(':');
    w.String(value);
  }
  out.append(R"(}},"request_schema":)");
  writeRaw(w, e.Schema);
  out.append(R"(,"default_policy":)");
  w.String(e.DefaultPolicy);
  out.append(R"(,"defaults":[)");
  for (size_t i = 0; i < e.Defaults.size(); ++i) {
    const modelcatalog::DefaultRule& rule = e.Defaults[i];
    if (i > 0) out.push_back(',');
    out.append(R"({"path":)");
    w.String(rule.Path);
    out.append(R"(,"mode":)");
    w.String(rule.Mode);
    // A rule without a value leaves the member out, whereas writeRaw would write null and turn
    // absence into a value.
    if (!rule.Value.empty()) {
      out.append(R"(,"value":)");
      w.RawJSON(rule.Value.bytes);
    }
    out.push_back('}');
  }
  out.append(R"(],"reasoning":{"default":)");
  w.String(e.Reasoning.Default);
  out.append(R"(,"levels":[)");
  for (size_t i = 0; i < e.Reasoning.Levels.size(); ++i) {
    const modelcatalog::ReasoningLevel& level = e.Reasoning.Levels[i];
    if (i > 0) out.push_back(',');
    out.append(R"({"id":)");
    w.String(level.ID);
    out.append(R"(,"label":)");
    // Labels were cleared when the configuration was built, so there is no text to write here.
    writeLocalizedEmpty(w);
    out.append(R"(,"set":{)");
    bool first_set = true;
    for (const auto& [path, value] : level.Set) {
      if (!first_set) out.push_back(',');
      first_set = false;
      w.String(path);
      out.push_back(':');
      writeRaw(w, value);
    }
    out.append(R"(},"omit":)");
    writeStrings(w, level.Omit);
    out.push_back('}');
  }
  const modelcatalog::Capabilities& caps = e.Capabilities;
  out.append(R"(]},"capabilities":{"streaming":)");
  w.Bool(caps.Streaming);
  out.append(R"(,"stream_format":)");
  w.String(caps.StreamFormat);
  out.append(R"(,"stream_done":)");
  w.String(caps.StreamDone);
  out.append(R"(,"function_tools":)");
  w.Bool(caps.FunctionTools);
  out.append(R"(,"tool_argument_streaming":)");
  w.Bool(caps.ToolArgumentStreaming);
  out.append(R"(,"history_fields":)");
  writeStrings(w, caps.HistoryFields);
  out.append(R"(},"summary":)");
  writeLocalizedEmpty(w);
  out.append(R"(,"parameter_notes":{}})");
}

Result<std::string> catalogDocument(const runConfiguration& c) {
  std::string out;
  json::Writer w(&out, json::Writer::Options{});
  // This schema_version belongs to the catalogue format. The configuration being checked has
  // Version 1.
  out.append(R"({"object":"list","schema_version":2,"config_version":)");
  w.String(c.CatalogVersion);
  out.append(R"(,"data":[)");
  writeCatalogModel(w, c);
  out.append("]}");
  // Looked at once, after the whole document has been written.
  if (w.err()) return w.err();
  return out;
}

// Keeps what decides how a request is made. The model id and the catalogue version are stored
// beside this record by newRunConfiguration.
executionModel executionOf(const modelcatalog::Model& m) {
  executionModel e;
  e.Version = m.ConfigVersion;
  e.Protocol = m.Protocol;
  e.Schema = m.RequestSchema;
  e.DefaultPolicy = m.DefaultPolicy;
  e.Defaults = m.Defaults;
  e.Reasoning.Default = m.Reasoning.Default;
  e.Reasoning.Levels = m.Reasoning.Levels;
  // Labels are display texts: they would change the digest without changing what runs.
  for (modelcatalog::ReasoningLevel& level : e.Reasoning.Levels) level.Label = {};
  e.Input = m.InputModalities;
  e.Output = m.OutputModalities;
  e.Window = m.ContextWindow.value;
  e.Capabilities = m.Capabilities;
  return e;
}

// Fails when a credential of the snapshot occurs anywhere in the configuration's JSON.
Error scanForCredentials(const runConfiguration& c, const providerRuntimeSnapshot& snapshot) {
  QUELT_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(c));
  json::Value generic;
  QUELT_RETURN_IF_ERROR(json::Unmarshal(encoded, &generic));
  QUELT_ASSIGN_OR_RETURN(std::string canonical, json::Marshal(generic));
  for (const std::string& secret :
       {snapshot.config.APIKey, catalogAccountKey(snapshot.config), snapshot.halvikAIAuth.Token}) {
    // An empty needle is found in any text, so without this an unset credential would refuse every
    // configuration.
    if (secret.empty()) continue;
    QUELT_ASSIGN_OR_RETURN(std::string quoted, json::Marshal(secret));
    // The secret is encoded like the text it is sought in, so a quote inside it matches its
    // escaped form. The outer quotes are cut off to find it within longer strings as well.
    const std::string_view needle = std::string_view(quoted).substr(1, quoted.size() - 2);
    if (canonical.find(needle) != std::string::npos) return errRecoveryConfiguration;
  }
  return {};
}

// The hash is taken over this record's JSON, so renaming, adding or reordering members changes
// every fingerprint, and version 2 files already stored would no longer match.
struct fingerprintInput {
  std::string Base;
  std::string Type;
  config::ExtraBodyObject Extra;
};
QUELT_JSON_RECORD(fingerprintInput, (Base, "Base"), (Type, "Type"), (Extra, "Extra"));

// Opens name beneath the folder dir_fd without following any symbolic link.
Result<UniqueFd> openBeneath(int dir_fd, const std::string& name, const std::string& shown) {
  // Non-blocking, so a FIFO swapped in for the file cannot stall the open; it is refused by the
  // identity check that follows.
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (useOpenat2.load()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = syscall(SYS_openat2, dir_fd, name.c_str(), &how, sizeof(how));
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // A kernel without openat2, or a sandbox that refuses it, gets the plain single-component
    // open below, which is just as confined for a name without a slash.
    if (errno != ENOSYS && errno != EPERM && errno != E2BIG) {
      // Other errors, such as ELOOP for a symbolic link, are an answer about the file itself and
      // are not tried again with openat.
      return PathErr("openat2", shown, errno);
    }
  }
  const int fd = openat(dir_fd, name.c_str(), flags);
  if (fd < 0) return PathErr("openat", shown, errno);
  return UniqueFd(fd);
}

// Asks the descriptor and not the path, so the answer describes the file that will be read even if
// the name has since been given to another.
Result<FileInfo> statFd(int fd, const std::string& shown) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return PathErr("fstat", shown, errno);
  FileInfo info;
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

// Equal bytes give the same reference and path, so saving a configuration twice rewrites the file
// with the same contents. The size is checked before anything on disk is touched, and the
// reference is returned only once the write has succeeded.
Result<std::string> saveBytes(std::string_view session_dir, int64_t limit,
                              const RunControlWriter& writer, const std::string& bytes) {
  if (static_cast<int64_t>(bytes.size()) > limit) return errRecoveryConfiguration;
  const std::string reference = Sha256Hex(bytes);
  QUELT_ASSIGN_OR_RETURN(std::string path, configurationPath(session_dir, reference));
  QUELT_RETURN_IF_ERROR(MkdirAll(filepath::Dir(path), 0700));
  // Lstat reports a symbolic link as itself, so a link at this name is refused and not written
  // through.
  Result<FileInfo> existing = Lstat(path);
  if (existing.ok()) {
    if (!existing->IsRegular()) return errRecoveryConfiguration;
  } else if (!Is(existing.err(), ErrNotExist)) {
    return existing.err();
  }
  QUELT_RETURN_IF_ERROR(writer ? writer(path, bytes) : writeRunControlAtomic(path, bytes));
  return reference;
}

}  // namespace

// Returns the previous setting so that a test can put it back.
bool setRunConfigurationOpenat2ForTesting(bool enabled) { return useOpenat2.exchange(enabled); }

// ---- checking ----

Result<modelcatalog::Model> runConfiguration::validatedModel() const {
  // Version 1 must carry no custom fingerprint, and its origin must already be in the form
  // catalogOrigin produces, because restoring compares origins as plain text.
  if (Version != 1 || !CustomFingerprint.empty() || Mode != config::kAuthTypeHalvikAI ||
      Origin.empty() || catalogOrigin(Origin) != Origin) {
    return refuse("invalid configuration identity");
  }
  for (const modelcatalog::DefaultRule& rule : Execution.Defaults) {
    if (!allowedParameterPath(rule.Path)) return refuse("unsupported default parameter path");
  }
  for (const modelcatalog::ReasoningLevel& level : Execution.Reasoning.Levels) {
    for (const auto& [path, value] : level.Set) {
      if (!allowedParameterPath(path)) return refuse("unsupported reasoning set parameter path");
    }
    for (const std::string& path : level.Omit) {
      if (!allowedParameterPath(path)) return refuse("unsupported reasoning omit parameter path");
    }
  }
  Result<std::string> execution = json::Marshal(Execution);
  if (!execution.ok()) return refuse("execution encoding failed");
  json::Value generic;
  // Unmarshal yields an error on failure, so a true first operand means the text could not be
  // parsed.
  if (json::Unmarshal(*execution, &generic) || !safeExecutionValues(generic)) {
    return refuse("unsafe execution descriptor");
  }
  Result<std::string> document = catalogDocument(*this);
  if (!document.ok()) return refuse("catalog encoding failed");
  Result<modelcatalog::Catalog> catalog = modelcatalog::Validate(*document);
  // The check for an empty list also protects the front() call at the end.
  if (!catalog.ok() || catalog->Data.empty()) return refuse("invalid catalog schema");
  const executionModel& e = Execution;
  // Being a valid catalogue entry is not enough: a run also needs one of these two protocols, with
  // streaming and function tools.
  if ((e.Protocol.Type != "openai_chat_completions" && e.Protocol.Type != "anthropic_messages") ||
      !e.Capabilities.Streaming || !e.Capabilities.FunctionTools) {
    return refuse("unsupported model protocol");
  }
  const bool named_level =
      std::any_of(e.Reasoning.Levels.begin(), e.Reasoning.Levels.end(),
                  [&](const modelcatalog::ReasoningLevel& level) { return level.ID == Effort; });
  // An effort that names no level passes only if it equals the default. With no levels, a default
  // of "" and an effort of "", this check is met.
  if (!named_level && Effort != e.Reasoning.Default) return refuse("invalid reasoning effort");
  // Hands out the model as the validator parsed it, so callers use exactly what was checked.
  return std::move(catalog->Data.front());
}

// Version 2 keeps no origin, catalogue version or execution description, so anything found there
// is refused. The version number is not tested here; the callers below settle it first.
Error runConfiguration::validateCustom() const {
  if (!isDigestText(CustomFingerprint) || Mode != config::kAuthTypeAPIKey ||
      TrimSpace(Model).empty() || static_cast<int64_t>(Model.size()) > kMaxCustomModelBytes ||
      static_cast<int64_t>(Effort.size()) > kMaxCustomEffortBytes || !Origin.empty() ||
      !CatalogVersion.empty()) {
    return errRecoveryConfiguration;
  }
  // Comparing encodings with that of a default record covers every encoded member at once,
  // including ones added later.
  Result<std::string> execution = json::Marshal(Execution);
  Result<std::string> zero = json::Marshal(executionModel{});
  if (!execution.ok() || !zero.ok() || *execution != *zero) return errRecoveryConfiguration;
  return {};
}

// Walks the whole value and refuses texts that look like an address or a bearer credential, and
// members whose names suggest a secret. Numbers, booleans and null pass.
bool safeExecutionValues(const json::Value& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.find("://") != std::string::npos && text != kMetaSchema2020) return false;
    return !ToLower(text).starts_with("bearer ");
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      std::string normalized;
      for (char c : key) {
        if (c != '-' && c != '_') normalized.push_back(c);
      }
      normalized = ToLower(normalized);
      // Names are compared without dashes, underscores or case, and a match anywhere counts:
      // "X-API-Key" becomes "xapikey", which contains "apikey".
      for (std::string_view word : {"apikey", "authorization", "password", "secret", "cookie"}) {
        if (normalized.find(word) != std::string::npos) return false;
      }
      // These two must match in full. A search within the name would also refuse "max_tokens",
      // which becomes "maxtokens" and is an ordinary request parameter.
      if (normalized == "token" || normalized == "accesstoken") return false;
      if (!safeExecutionValues(member)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    return std::all_of(value.begin(), value.end(),
                       [](const json::Value& item) { return safeExecutionValues(item); });
  }
  return true;
}

// Covers the base address, the API type and the extra body after normalising. The key is left out,
// so replacing it keeps the fingerprint, while moving to another address changes it.
Result<std::string> customConfigurationFingerprint(const config::ProviderConfig& cfg) {
  QUELT_ASSIGN_OR_RETURN(config::ProviderConfig copy, config::CloneProviderConfig(cfg));
  const config::ProviderConfig normalized = copy.Normalized();
  if (normalized.AuthType != config::kAuthTypeAPIKey) return errRecoveryConfiguration;
  fingerprintInput input{normalized.APIBase, normalized.APIType, normalized.ExtraBody};
  QUELT_ASSIGN_OR_RETURN(std::string encoded, json::Marshal(input));
  return Sha256Hex(encoded);
}

// ---- building ----

Result<runConfiguration> newRunConfiguration(const std::string& effort,
                                             const providerRuntimeSnapshot& snapshot) {
  // A catalogue model takes precedence; the API key form is tried only without one, and a snapshot
  // that fits neither is refused.
  if (snapshot.catalogModel) {
    runConfiguration c;
    c.Version = 1;
    c.Mode = std::string(config::kAuthTypeHalvikAI);
    c.Origin = settingsOrigin(snapshot.config);
    c.Model = snapshot.catalogModel->ID;
    c.Effort = effort;
    c.Execution = executionOf(*snapshot.catalogModel);
    if (snapshot.catalogSnapshot)
      c.CatalogVersion = snapshot.catalogSnapshot->Catalog.ConfigVersion;
    // The model returned by the check is dropped, as only the verdict matters here. The same check
    // runs again on loading, so a configuration that could not be read back is not stored.
    QUELT_RETURN_IF_ERROR(c.validatedModel().err());
    QUELT_RETURN_IF_ERROR(scanForCredentials(c, snapshot));
    return c;
  }
  // A failure here is not returned at once; it leads to the common refusal at the end.
  Result<std::string> fingerprint = customConfigurationFingerprint(snapshot.config);
  if (fingerprint.ok() && snapshot.authType == config::kAuthTypeAPIKey && !snapshot.model.empty()) {
    runConfiguration c;
    c.Version = 2;
    c.Mode = std::string(config::kAuthTypeAPIKey);
    c.CustomFingerprint = *fingerprint;
    c.Model = snapshot.model;
    c.Effort = effort;
    QUELT_RETURN_IF_ERROR(c.validateCustom());
    return c;
  }
  return errRecoveryConfiguration;
}

// The reference is the hash of these bytes, so a change in the encoding gives the same settings a
// new reference. Files already stored are hashed as they are and keep theirs.
Result<std::string> encodeRunConfiguration(const runConfiguration& configuration) {
  return json::Marshal(configuration);
}

// ---- storing and reading ----

Result<std::string> configurationPath(std::string_view session_dir, std::string_view reference) {
  // Hexadecimal digits alone also keep "/" and ".." out of the file name built below.
  if (!isDigestText(reference)) return errRecoveryConfiguration;
  const std::string dir = filepath::Join(session_dir, kRunConfigsDir);
  Result<FileInfo> info = Lstat(dir);
  if (info.ok()) {
    // A missing folder is accepted, because saving creates it afterwards and loading then finds no
    // file. A link in its place is refused.
    if (!info->IsDir() || info->IsSymlink()) return errRecoveryConfiguration;
  } else if (!Is(info.err(), ErrNotExist)) {
    return info.err();
  }
  return filepath::Join(dir, std::string(reference) + ".json");
}

Result<std::string> saveRunConfiguration(std::string_view session_dir, int64_t limit,
                                         const RunControlWriter& writer,
                                         const runConfiguration& configuration) {
  Result<std::string> bytes = encodeRunConfiguration(configuration);
  if (!bytes.ok()) return errRecoveryConfiguration;
  return saveBytes(session_dir, limit, writer, *bytes);
}

Result<runConfiguration> loadRunConfiguration(std::string_view session_dir,
                                              std::string_view reference, int64_t limit) {
  QUELT_ASSIGN_OR_RETURN(std::string path, configurationPath(session_dir, reference));
  Result<FileInfo> examined = Lstat(path);
  if (!examined.ok()) {
    // A missing file means the configuration cannot be recovered. Other failures, such as a denied
    // permission, are passed on unchanged.
    if (Is(examined.err(), ErrNotExist)) return errRecoveryConfiguration;
    return examined.err();
  }
  if (!examined->IsRegular() || examined->size > limit) return errRecoveryConfiguration;

  const std::string dir = filepath::Dir(path);
  // O_NOFOLLOW with O_DIRECTORY makes this fail if the folder has been replaced by a link since
  // configurationPath looked at it.
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return PathErr("open", dir, errno);
  const UniqueFd root(dir_fd);
  QUELT_ASSIGN_OR_RETURN(UniqueFd fd, openBeneath(root.get(), filepath::Base(path), path));
  QUELT_ASSIGN_OR_RETURN(FileInfo opened, statFd(fd.get(), path));
  // Device and inode together identify a file, so a name that was given to another file between
  // the Lstat and the open is noticed here.
  if (opened.dev != examined->dev || opened.ino != examined->ino) return errRecoveryConfiguration;

  std::string data;
  File file = File::FromFd(fd.release(), path);
  std::string buf(64 * 1024, '\0');
  // Reads at most one byte past the limit, which is enough to notice a file that grew after its
  // size was taken. With a limit of 100000 the requests are at most 65536 and then 34465 bytes,
  // 100001 in all.
  while (static_cast<int64_t>(data.size()) <= limit) {
    const size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(limit + 1) - data.size());
    Result<size_t> n = file.Read(std::span<char>(buf.data(), want));
    if (!n.ok()) {
      if (Is(n.err(), ErrEOF)) break;
      return n.err();
    }
    data.append(buf.data(), *n);
  }
  // The raw bytes are hashed before parsing, so the decoder only sees contents that match the
  // reference.
  if (static_cast<int64_t>(data.size()) > limit || Sha256Hex(data) != reference) {
    return errRecoveryConfiguration;
  }
  runConfiguration c;
  json::DecodeOptions strict;
  // An unknown member is an error, so settings this code does not understand are not silently
  // dropped.
  strict.disallow_unknown_fields = true;
  if (json::Unmarshal(data, &c, strict)) return errRecoveryConfiguration;
  // Every version other than 2 takes the second branch, where validatedModel refuses all but 1.
  if (c.Version == 2) {
    QUELT_RETURN_IF_ERROR(c.validateCustom());
  } else {
    QUELT_RETURN_IF_ERROR(c.validatedModel().err());
  }
  return c;
}

// ---- the agent's freezer ----

RunConfigurations::RunConfigurations(RunConfigurationServices services)
    : services_(std::move(services)) {}

// Uses the catalogue's own size limit for the origin plus some slack, and the default when that
// limit is absent or not positive. Saving and restoring both ask for it, so a limit lowered in
// between can make a stored file too large to load.
int64_t RunConfigurations::runConfigurationLimit(const providerRuntimeSnapshot& snapshot) const {
  if (!services_.catalogMaxBytes) return kDefaultRunConfigurationLimit;
  const std::optional<int64_t> max = services_.catalogMaxBytes(settingsOrigin(snapshot.config));
  if (!max || *max <= 0) return kDefaultRunConfigurationLimit;
  return *max + kRunConfigurationSlack;
}

Result<std::string> RunConfigurations::newRunConfiguration(const providerRuntimeSnapshot& snapshot,
                                                           const std::string& effort) {
  // The namespace is needed: inside the class the plain name finds this method, which takes its
  // arguments in the other order. Nothing is written yet, and the result is the encoded bytes, not
  // a reference.
  QUELT_ASSIGN_OR_RETURN(runConfiguration c, agent::newRunConfiguration(effort, snapshot));
  Result<std::string> bytes = encodeRunConfiguration(c);
  if (!bytes.ok()) return errRecoveryConfiguration;
  return bytes;
}

Result<std::string> RunConfigurations::saveRunConfiguration(const std::string& session_dir,
                                                            const providerRuntimeSnapshot& snapshot,
                                                            const std::string& bytes) {
  // Stores the bytes as given, without parsing them, so they should be the ones
  // newRunConfiguration returned.
  return saveBytes(session_dir, runConfigurationLimit(snapshot), services_.persistRunConfiguration,
                   bytes);
}

Result<providerRuntimeSnapshot> RunConfigurations::restoreRunConfiguration(
    std::string_view journal_path, std::string_view reference,
    const providerRuntimeSnapshot& snapshot, const protocol::RunState& run) const {
  if (reference.empty()) return errRecoveryConfiguration;
  // Configurations lie in a folder beside the journal, so the session folder is taken from the
  // journal's path.
  QUELT_ASSIGN_OR_RETURN(runConfiguration c,
                         loadRunConfiguration(filepath::Dir(journal_path), reference,
                                              runConfigurationLimit(snapshot)));
  // The run's own record must name the same model and effort as the file, or the reference belongs
  // to some other run.
  if (run.Model != c.Model || run.ReasoningEffort != c.Effort) return errRecoveryConfiguration;

  if (c.Version == 2) {
    // The fingerprint is computed afresh from the current settings. A changed address, type or
    // extra body therefore stops the restore, while a new key does not.
    Result<std::string> fingerprint = customConfigurationFingerprint(snapshot.config);
    if (!fingerprint.ok() || *fingerprint != c.CustomFingerprint || snapshot.authType != c.Mode ||
        !snapshot.config.HasCredential()) {
      return errRestoreCustomService;
    }
    std::shared_ptr<provider::Provider> p = services_.newProviderFromConfig
                                                ? services_.newProviderFromConfig(snapshot.config)
                                                : provider::NewFromConfig(snapshot.config);
    if (!p) return errCustomServiceUnavailable;
    // The rest of the current snapshot is kept, its credentials included; only the provider and
    // the model are replaced.
    providerRuntimeSnapshot restored = snapshot;
    restored.provider = std::move(p);
    restored.model = c.Model;
    return restored;
  }

  if (snapshot.authType != c.Mode || settingsOrigin(snapshot.config) != c.Origin ||
      !snapshot.config.HasCredential()) {
    return errRestoreCatalogService;
  }
  // Loading has already validated the file, but it returns the configuration only, so the check is
  // repeated to obtain the model.
  QUELT_ASSIGN_OR_RETURN(modelcatalog::Model model, c.validatedModel());
  const bool images = std::find(model.InputModalities.begin(), model.InputModalities.end(),
                                "image") != model.InputModalities.end();
  // The run recorded its image support and context window, and both must still follow from the
  // frozen model. A run without that record is refused.
  if (!run.SSHExecutionCapabilities || run.SSHExecutionCapabilities->SupportsImageInput != images ||
      run.SSHExecutionCapabilities->ContextWindow != model.ContextWindow.value) {
    return errRecoveryConfiguration;
  }
  // The key comes from the account in use now, while the origin, effort and model come from the
  // file.
  const std::string key = catalogAccountKey(snapshot.config);
  Result<std::shared_ptr<provider::Provider>> p =
      services_.newCatalogProvider ? services_.newCatalogProvider(c.Origin, key, c.Effort, model)
                                   : buildCatalogProvider(c.Origin, key, c.Effort, model);
  if (!p.ok() || !*p) return errRecoveryConfiguration;
  providerRuntimeSnapshot restored = snapshot;
  restored.provider = std::move(*p);
  restored.model = c.Model;
  // The model is moved away here, so this must come after the provider has been built from it.
  restored.catalogModel = std::make_shared<const modelcatalog::Model>(std::move(model));
  // A new catalogue snapshot in which only the version is set, so it names the frozen catalogue
  // but lists none of its models.
  auto catalog = std::make_shared<modelcatalog::Snapshot>();
  catalog->Catalog.ConfigVersion = c.CatalogVersion;
  restored.catalogSnapshot = std::move(catalog);
  return restored;
}

}  // namespace quelt::agent
