// The paper library's section of config.json ("literature"): the TextIn and Zotero credentials,
// the TextIn switch and the PDF parsing preferences. Reads go through LoadUserConfig and changes
// through UpdateUserConfig, so every change is locked and atomic. The credentials live only in
// the owner-only document and are never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace quelt::config {

struct TextInCredential {
  std::string AppID;
  std::string SecretCode;  // a secret
  std::string VerifiedAt;  // the last successful verification, in the caller's text form

  friend bool operator==(const TextInCredential&, const TextInCredential&) = default;
};
QUELT_JSON_RECORD(TextInCredential, (AppID, "app_id"), (SecretCode, "secret_code"),
                  (VerifiedAt, "verified_at", kOmitEmpty));
QUELT_JSON_EXTERN(TextInCredential);

struct ZoteroCredential {
  std::string APIKey;  // a secret
  std::string UserID;
  std::string ZoteroUsername;
  std::string HalvikAIUsername;  // the maker's account the credential was stored with

  friend bool operator==(const ZoteroCredential&, const ZoteroCredential&) = default;
};
QUELT_JSON_RECORD(ZoteroCredential, (APIKey, "api_key"), (UserID, "user_id"),
                  (ZoteroUsername, "zotero_username", kOmitEmpty),
                  (HalvikAIUsername, "halvikai_username"));
QUELT_JSON_EXTERN(ZoteroCredential);

// The "literature" section; every member is left out when empty.
struct LiteratureSettings {
  std::optional<ZoteroCredential> Zotero;
  std::optional<TextInCredential> TextIn;
  // When absent, TextIn counts as enabled exactly when a credential is stored.
  std::optional<bool> TextInEnabled;
  std::string DefaultParser;
  std::string ManualSelection;
  std::string TextInCLIMode;
  std::string DoclingMode;
  bool DoclingEnrichFormula = false;
};
QUELT_JSON_RECORD(LiteratureSettings, (Zotero, "zotero", kOmitEmpty),
                  (TextIn, "textin", kOmitEmpty), (TextInEnabled, "textin_enabled", kOmitEmpty),
                  (DefaultParser, "default_parser", kOmitEmpty),
                  (ManualSelection, "manual_selection", kOmitEmpty),
                  (TextInCLIMode, "textin_cli_mode", kOmitEmpty),
                  (DoclingMode, "docling_mode", kOmitEmpty),
                  (DoclingEnrichFormula, "docling_enrich_formula", kOmitEmpty));
QUELT_JSON_EXTERN(LiteratureSettings);

// The effective parsing preferences handed to and received from callers.
struct LiteratureParsingPreferences {
  std::string DefaultParser;    // "docling", "textin" or "textin_cli"
  std::string ManualSelection;  // "ask" or "default"
  std::string TextInCLIMode;    // "free" or "paid"
  std::string DoclingMode;
  bool DoclingEnrichFormula = false;

  friend bool operator==(const LiteratureParsingPreferences&,
                         const LiteratureParsingPreferences&) = default;
};
QUELT_JSON_RECORD(LiteratureParsingPreferences, (DefaultParser, "default_parser"),
                  (ManualSelection, "manual_selection"), (TextInCLIMode, "textin_cli_mode"),
                  (DoclingMode, "docling_mode"), (DoclingEnrichFormula, "docling_enrich_formula"));
QUELT_JSON_EXTERN(LiteratureParsingPreferences);

// A credential read back, and whether it is complete enough to use.
template <class Credential>
struct LoadedCredential {
  Credential Value;
  bool Complete = false;
};

Error SaveTextInCredential(std::string_view home, const TextInCredential& credential);
Result<LoadedCredential<TextInCredential>> LoadTextInCredential(std::string_view home);
// Records a verification made outside the lock, unless the credential was replaced meanwhile.
Error MarkTextInCredentialVerified(std::string_view home, const TextInCredential& credential,
                                   std::string_view verified_at);
Error ClearTextInCredential(std::string_view home);
Error EnableTextIn(std::string_view home);
Error DisableTextIn(std::string_view home);
Result<bool> LoadTextInEnabled(std::string_view home);

Error SaveZoteroCredential(std::string_view home, const ZoteroCredential& credential);
Result<LoadedCredential<ZoteroCredential>> LoadZoteroCredential(std::string_view home);
Error ClearZoteroCredential(std::string_view home);

Result<LiteratureParsingPreferences> LoadLiteratureParsingPreferences(std::string_view home);
Error SaveLiteratureParsingPreferences(std::string_view home,
                                       const LiteratureParsingPreferences& preferences);

}  // namespace quelt::config
