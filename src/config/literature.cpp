/*
 * Reads and edits the literature section of the user's config document: two service credentials, a
 * switch and the parsing preferences. Loads work on a private copy of the section and fall back to
 * defaults where it is absent or holds a value outside the known sets. Saves check the caller's
 * input first and then make the change in a callback under UpdateUserConfig, so rules that depend
 * on stored state see the same document that gets written. Clearing and disabling first require
 * config.json to exist, and they also reset a preference that relied on what was taken away.
 */
#include "config/literature.h"

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "config/user_config.h"
#include "fileops/fileops.h"

namespace quelt::config {
namespace {

constexpr std::string_view kParserDocling = "docling";
constexpr std::string_view kParserTextIn = "textin";
constexpr std::string_view kParserTextInCLI = "textin_cli";
constexpr std::string_view kCLIModeFree = "free";
constexpr std::string_view kCLIModePaid = "paid";
constexpr std::string_view kDoclingStandard = "standard";

// Matching against these names is exact: "VLM_QWEN" is refused on save and reads as "standard" on
// load.
constexpr std::array<std::string_view, 7> kDoclingModes = {
    "legacy",          "standard",         "vlm_qwen",           "vlm_dots_ocr",
    "vlm_smoldocling", "vlm_deepseek_ocr", "vlm_granite_docling"};

bool IsDoclingMode(std::string_view mode) {
  return std::find(kDoclingModes.begin(), kDoclingModes.end(), mode) != kDoclingModes.end();
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Blank text counts as missing, so a secret of three spaces is incomplete. VerifiedAt plays no
// part: a credential that was never verified can still be complete.
bool TextInComplete(const TextInCredential& c) {
  return !TrimSpace(c.AppID).empty() && !TrimSpace(c.SecretCode).empty();
}

// ZoteroUsername is not required; the other three must each hold something besides white space.
bool ZoteroComplete(const ZoteroCredential& c) {
  return !TrimSpace(c.APIKey).empty() && !TrimSpace(c.UserID).empty() &&
         !TrimSpace(c.HalvikAIUsername).empty();
}

// The explicit switch wins both ways: false hides a stored credential, and true holds even with
// none stored. Without a switch the mere presence of a credential decides, complete or not.
bool textInEnabled(const LiteratureSettings& lit) {
  if (lit.TextInEnabled) return *lit.TextInEnabled;
  return lit.TextIn.has_value();
}

// A document without the section gives an empty optional, not an error, so callers must test for
// it before reading a field.
Result<std::optional<LiteratureSettings>> LoadSection(std::string_view home) {
  QUELT_ASSIGN_OR_RETURN(UserConfig doc, LoadUserConfig(home));
  return std::move(doc.Literature);
}

// Changes the section under the document's locks; an error aborts with nothing written.
Error UpdateSection(std::string_view home,
                    const std::function<Error(std::optional<LiteratureSettings>&)>& change) {
  // The callback receives the optional itself by reference, so a change can create the section,
  // edit it in place or leave it absent.
  UpdateResult res =
      UpdateUserConfig(home, [&](UserConfig& doc) -> Error { return change(doc.Literature); });
  return res.Err;
}

// Runs UpdateSection only when config.json exists, so clearing never creates the document.
Error UpdateExistingSection(
    std::string_view home, const std::function<Error(std::optional<LiteratureSettings>&)>& change) {
  // Only a missing file counts as nothing to do. Any other failure to look at it is returned, so a
  // caller is not told that a credential was cleared when the document could not be examined.
  if (Result<FileInfo> info = Stat(UserConfigPath(home)); !info.ok()) {
    if (fileops::FileMissing(info.err())) return {};
    return info.err();
  }
  return UpdateSection(home, change);
}

}  // namespace

Error SaveTextInCredential(std::string_view home, const TextInCredential& credential) {
  TextInCredential c = credential;
  // Trimming comes before the check and before the store, so " abc " is kept as "abc" and blank
  // input is refused without opening the document. VerifiedAt is stored as given.
  c.AppID = Trimmed(c.AppID);
  c.SecretCode = Trimmed(c.SecretCode);
  if (c.AppID.empty() || c.SecretCode.empty()) {
    return NewError("config: complete TextIn credential is required");
  }
  return UpdateSection(home, [&](std::optional<LiteratureSettings>& lit) -> Error {
    if (!lit) lit.emplace();
    // Saving turns the switch on even after an earlier DisableTextIn. The whole record is
    // replaced, so a credential passed without VerifiedAt drops the earlier verification.
    lit->TextInEnabled = true;
    lit->TextIn = c;
    return {};
  });
}

Result<LoadedCredential<TextInCredential>> LoadTextInCredential(std::string_view home) {
  QUELT_ASSIGN_OR_RETURN(std::optional<LiteratureSettings> lit, LoadSection(home));
  LoadedCredential<TextInCredential> out;
  if (!lit || !lit->TextIn) return out;
  // An incomplete credential is still returned with whatever it holds and Complete false, unlike
  // LoadZoteroCredential, which returns an empty value in that case.
  out.Value = TextInCredential{.AppID = Trimmed(lit->TextIn->AppID),
                               .SecretCode = Trimmed(lit->TextIn->SecretCode),
                               .VerifiedAt = lit->TextIn->VerifiedAt};
  out.Complete = TextInComplete(out.Value);
  return out;
}

Error MarkTextInCredentialVerified(std::string_view home, const TextInCredential& credential,
                                   std::string_view verified_at) {
  return UpdateSection(home, [&](std::optional<LiteratureSettings>& lit) -> Error {
    // The comparison runs inside the update, against the document about to be written. If the
    // secret was "old" when checked and is "new" now, the error aborts the update and the new
    // secret is not marked as verified.
    if (!lit || !lit->TextIn || lit->TextIn->AppID != credential.AppID ||
        lit->TextIn->SecretCode != credential.SecretCode) {
      return NewError("config: TextIn credential changed during verification");
    }
    lit->TextIn->VerifiedAt = std::string(verified_at);
    return {};
  });
}

// The switch is left as it is. If it was never set, removing the credential also makes TextIn read
// as disabled; if it is true, TextIn stays enabled.
Error ClearTextInCredential(std::string_view home) {
  return UpdateExistingSection(home, [](std::optional<LiteratureSettings>& lit) -> Error {
    if (!lit) return {};
    lit->TextIn.reset();
    // Paid CLI parsing bills the TextIn account that was just removed.
    if (lit->TextInCLIMode == kCLIModePaid) lit->TextInCLIMode = std::string(kCLIModeFree);
    return {};
  });
}

// No credential is needed here, and the document is created if there is none.
Error EnableTextIn(std::string_view home) {
  return UpdateSection(home, [](std::optional<LiteratureSettings>& lit) -> Error {
    if (!lit) lit.emplace();
    lit->TextInEnabled = true;
    return {};
  });
}

Error DisableTextIn(std::string_view home) {
  return UpdateExistingSection(home, [](std::optional<LiteratureSettings>& lit) -> Error {
    if (!lit) return {};
    // An explicit false is stored instead of removing the switch, because with no switch a stored
    // credential would count as enabled again.
    lit->TextInEnabled = false;
    // Saving preferences refuses "textin" as the default parser while the switch is off, so that
    // choice falls back here. "textin_cli" does not depend on the switch and stays.
    if (lit->DefaultParser == kParserTextIn) lit->DefaultParser = std::string(kParserDocling);
    return {};
  });
}

Result<bool> LoadTextInEnabled(std::string_view home) {
  QUELT_ASSIGN_OR_RETURN(std::optional<LiteratureSettings> lit, LoadSection(home));
  return lit && textInEnabled(*lit);
}

Error SaveZoteroCredential(std::string_view home, const ZoteroCredential& credential) {
  const ZoteroCredential c{.APIKey = Trimmed(credential.APIKey),
                           .UserID = Trimmed(credential.UserID),
                           .ZoteroUsername = Trimmed(credential.ZoteroUsername),
                           .HalvikAIUsername = Trimmed(credential.HalvikAIUsername)};
  // The check sees the trimmed copy that will be stored, and a refusal happens before the document
  // is touched.
  if (!ZoteroComplete(c)) return NewError("config: complete Zotero credential is required");
  return UpdateSection(home, [&](std::optional<LiteratureSettings>& lit) -> Error {
    if (!lit) lit.emplace();
    lit->Zotero = c;
    return {};
  });
}

Result<LoadedCredential<ZoteroCredential>> LoadZoteroCredential(std::string_view home) {
  QUELT_ASSIGN_OR_RETURN(std::optional<LiteratureSettings> lit, LoadSection(home));
  LoadedCredential<ZoteroCredential> out;
  // Absent and incomplete credentials look the same to the caller: success, an empty value and
  // Complete false. No partial credential is handed out.
  if (!lit || !lit->Zotero || !ZoteroComplete(*lit->Zotero)) return out;
  const ZoteroCredential& z = *lit->Zotero;
  out.Value = ZoteroCredential{.APIKey = Trimmed(z.APIKey),
                               .UserID = Trimmed(z.UserID),
                               .ZoteroUsername = Trimmed(z.ZoteroUsername),
                               .HalvikAIUsername = Trimmed(z.HalvikAIUsername)};
  out.Complete = true;
  return out;
}

Error ClearZoteroCredential(std::string_view home) {
  return UpdateExistingSection(home, [](std::optional<LiteratureSettings>& lit) -> Error {
    if (lit) lit->Zotero.reset();
    return {};
  });
}

Result<LiteratureParsingPreferences> LoadLiteratureParsingPreferences(std::string_view home) {
  QUELT_ASSIGN_OR_RETURN(std::optional<LiteratureSettings> lit, LoadSection(home));
  // Starts from the defaults and lets a stored value replace one only if it is allowed, so an
  // unknown or empty value in the document never makes the load fail.
  LiteratureParsingPreferences out{.DefaultParser = std::string(kParserDocling),
                                   .ManualSelection = "ask",
                                   .TextInCLIMode = std::string(kCLIModeFree),
                                   .DoclingMode = std::string(kDoclingStandard),
                                   .DoclingEnrichFormula = false};
  if (!lit) return out;
  // "docling" needs no test, as it is already in place; a stored "Docling " or an unknown name
  // ends up as "docling" too.
  if (lit->DefaultParser == kParserTextIn || lit->DefaultParser == kParserTextInCLI) {
    out.DefaultParser = lit->DefaultParser;
  }
  if (lit->ManualSelection == "default") out.ManualSelection = "default";
  if (lit->TextInCLIMode == kCLIModePaid) out.TextInCLIMode = std::string(kCLIModePaid);
  if (IsDoclingMode(lit->DoclingMode)) out.DoclingMode = lit->DoclingMode;
  out.DoclingEnrichFormula = lit->DoclingEnrichFormula;
  return out;
}

// Validation has two stages: the values themselves are checked before the update, and the rules
// that depend on the switch and the credential are checked within it.
Error SaveLiteratureParsingPreferences(std::string_view home,
                                       const LiteratureParsingPreferences& preferences) {
  LiteratureParsingPreferences p = preferences;
  if (p.DefaultParser != kParserDocling && p.DefaultParser != kParserTextIn &&
      p.DefaultParser != kParserTextInCLI) {
    return NewError("config: invalid literature parser");
  }
  if (p.ManualSelection != "ask" && p.ManualSelection != "default") {
    return NewError("config: invalid manual parser selection");
  }
  // An empty mode means the default, so callers may leave both modes out. The parser and the
  // manual selection have no such fallback, and an empty one is refused above.
  if (p.TextInCLIMode.empty()) p.TextInCLIMode = std::string(kCLIModeFree);
  if (p.TextInCLIMode != kCLIModeFree && p.TextInCLIMode != kCLIModePaid) {
    return NewError("config: invalid TextIn CLI mode");
  }
  if (p.DoclingMode.empty()) p.DoclingMode = std::string(kDoclingStandard);
  if (!IsDoclingMode(p.DoclingMode)) return NewError("config: invalid Docling mode");
  return UpdateSection(home, [&](std::optional<LiteratureSettings>& lit) -> Error {
    if (!lit) lit.emplace();
    // An empty section created just above reads as disabled, so "textin" is refused on a new
    // document. The error aborts the update, and the new section is not written.
    if (p.DefaultParser == kParserTextIn && !textInEnabled(*lit)) {
      return NewError("config: enable TextIn before making it the default parser");
    }
    // Paid mode depends on a complete credential and not on the switch. With the switch on and no
    // credential, "textin" is accepted as the default parser but "paid" is refused.
    if (p.TextInCLIMode == kCLIModePaid && !(lit->TextIn && TextInComplete(*lit->TextIn))) {
      return NewError("config: connect a TextIn account before selecting paid CLI mode");
    }
    lit->DefaultParser = p.DefaultParser;
    lit->ManualSelection = p.ManualSelection;
    lit->TextInCLIMode = p.TextInCLIMode;
    lit->DoclingMode = p.DoclingMode;
    lit->DoclingEnrichFormula = p.DoclingEnrichFormula;
    return {};
  });
}

// The JSON codecs of the records in "config/literature.h", compiled once here.
QUELT_JSON_INSTANTIATE(TextInCredential);
QUELT_JSON_INSTANTIATE(ZoteroCredential);
QUELT_JSON_INSTANTIATE(LiteratureSettings);
QUELT_JSON_INSTANTIATE(LiteratureParsingPreferences);

}  // namespace quelt::config
