// The frozen run configuration: the model service, model, reasoning effort and request contract a
// run started with, stored once per run in the session folder as `run-configs/<sha256>.json`
// (the name is the digest of the bytes), so that a run continued after a restart calls exactly
// what it called before, whatever the settings or the catalogue say by then.
//
// Two kinds: a catalogue configuration (account provider on a catalogue model) carries the whole
// execution descriptor of the model; a custom configuration (the user's own service) carries only
// model, effort and a fingerprint of the service settings, which must still match when the run
// is continued. Credentials never enter a configuration.
//
// Every refusal is errRecoveryConfiguration, apart from the platform's I/O errors and the three
// restore errors that ask the user to bring the service back (those leave the run waiting).
//
// RunConfigurations is the agent's freezer: the run-execution code builds and stores through it,
// and continuations restore through it. It holds no lock and no mutable state, so any task may
// use it; the files it writes are content-addressed and never rewritten with other content.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/provider_state.h"
#include "agent/run/run_control.h"
#include "agent/run/run_execution.h"
#include "base/json.h"
#include "base/result.h"
#include "config/provider_config.h"
#include "modelcatalog/catalog.h"
#include "protocol/run_records.h"
#include "provider/provider.h"

namespace quelt::agent {

inline constexpr std::string_view kRunConfigsDir = "run-configs";
// The catalogue's default maximum document size plus room for the configuration's own members.
inline constexpr int64_t kRunConfigurationSlack = 65536;
inline constexpr int64_t kDefaultRunConfigurationLimit = 4194304 + kRunConfigurationSlack;

// The execution descriptor of a catalogue model, as frozen.
struct executionModel {
  std::string Version;
  modelcatalog::Protocol Protocol;
  json::RawMessage Schema;
  std::string DefaultPolicy;
  std::vector<modelcatalog::DefaultRule> Defaults;
  modelcatalog::Reasoning Reasoning;
  std::vector<std::string> Input;
  std::vector<std::string> Output;
  int64_t Window = 0;
  modelcatalog::Capabilities Capabilities;
};
QUELT_JSON_RECORD(executionModel, (Version, "version"), (Protocol, "protocol"),
                  (Schema, "request_schema"), (DefaultPolicy, "default_policy"),
                  (Defaults, "defaults"), (Reasoning, "reasoning"), (Input, "input"),
                  (Output, "output"), (Window, "window"), (Capabilities, "capabilities"));

// The document. Version 1 with mode "halvikai": catalogue configuration; version 2 with mode
// "api_key": custom configuration.
struct runConfiguration {
  std::string CustomFingerprint;
  int64_t Version = 0;
  std::string Origin;
  std::string Mode;
  std::string Model;
  std::string Effort;
  std::string CatalogVersion;
  executionModel Execution;

  // The catalogue model a catalogue configuration describes (the validator's normalised copy);
  // errRecoveryConfiguration with the reason logged when it is not one that can be trusted.
  Result<modelcatalog::Model> validatedModel() const;
  // Whether this is a well-formed custom configuration; errRecoveryConfiguration when not.
  Error validateCustom() const;
};
QUELT_JSON_RECORD(runConfiguration, (CustomFingerprint, "custom_fingerprint", kOmitEmpty),
                  (Version, "version"), (Origin, "origin"), (Mode, "mode"), (Model, "model"),
                  (Effort, "effort"), (CatalogVersion, "catalog_version"),
                  (Execution, "execution"));

// The configuration of a run whose snapshot carries the run's effective model in `model`.
Result<runConfiguration> newRunConfiguration(const std::string& effort,
                                             const providerRuntimeSnapshot& snapshot);

// SHA-256 (lower-case hex) over the normalised API base, API type and extra body of settings
// whose auth type is "api_key"; the key and the model are not part of it.
Result<std::string> customConfigurationFingerprint(const config::ProviderConfig& cfg);

// Whether a decoded JSON value holds nothing that looks like a credential or an outside address.
bool safeExecutionValues(const json::Value& value);

// The stored bytes of a configuration: compact, fixed member order, HTML characters escaped.
Result<std::string> encodeRunConfiguration(const runConfiguration& configuration);

// `<session_dir>/run-configs/<reference>.json`; refuses a reference that is not 64 lower-case hex
// digits and a run-configs entry that is not a real folder.
Result<std::string> configurationPath(std::string_view session_dir, std::string_view reference);

// Stores the configuration (at most limit bytes); its reference. writer empty:
// writeRunControlAtomic.
Result<std::string> saveRunConfiguration(std::string_view session_dir, int64_t limit,
                                         const RunControlWriter& writer,
                                         const runConfiguration& configuration);

// Reads back, verifies and checks a stored configuration. The file is opened beneath the
// run-configs folder without following any symbolic link and must be the file examined before.
Result<runConfiguration> loadRunConfiguration(std::string_view session_dir,
                                              std::string_view reference, int64_t limit);

// Selects how the confined open is made: true (the default) tries openat2 first; false uses the
// openat fallback alone, as on a kernel that refuses openat2. Returns the previous choice.
bool setRunConfigurationOpenat2ForTesting(bool enabled);

// The restore errors that say the user can bring the service back and try again.
extern const Error errRestoreCustomService;      // settings no longer describe the service
extern const Error errCustomServiceUnavailable;  // no provider can be built from them
extern const Error errRestoreCatalogService;     // the account or gateway is no longer the same

// What the agent's freezer needs from the rest of the agent. Each member may be empty.
struct RunConfigurationServices {
  // The catalogue service's maximum document size for an origin; none (or an empty function)
  // when the agent has no catalogue runtime.
  std::function<std::optional<int64_t>(const std::string& origin)> catalogMaxBytes;
  // The writer of configuration files; empty: writeRunControlAtomic.
  RunControlWriter persistRunConfiguration;
  // Builds the provider of a catalogue model through the gateway at origin; empty: the
  // program's catalogue provider (buildCatalogProvider).
  std::function<Result<std::shared_ptr<provider::Provider>>(
      const std::string& origin, const std::string& key, const std::string& effort,
      const modelcatalog::Model& model)>
      newCatalogProvider;
  // Builds the provider of custom settings; empty: provider::NewFromConfig.
  std::function<std::shared_ptr<provider::Provider>(const config::ProviderConfig& cfg)>
      newProviderFromConfig;
};

class RunConfigurations final : public RunConfigurationFreezer {
 public:
  explicit RunConfigurations(RunConfigurationServices services);

  // The configuration limit for the snapshot's gateway origin.
  int64_t runConfigurationLimit(const providerRuntimeSnapshot& snapshot) const;

  // RunConfigurationFreezer: the encoded configuration, and its storage under the limit of the
  // snapshot it was built from.
  Result<std::string> newRunConfiguration(const providerRuntimeSnapshot& snapshot,
                                          const std::string& effort) override;
  Result<std::string> saveRunConfiguration(const std::string& session_dir,
                                           const providerRuntimeSnapshot& snapshot,
                                           const std::string& bytes) override;

  // The snapshot rebuilt from the configuration the run journal at journal_path names for the
  // run; on failure the caller keeps its own snapshot.
  Result<providerRuntimeSnapshot> restoreRunConfiguration(std::string_view journal_path,
                                                          std::string_view reference,
                                                          const providerRuntimeSnapshot& snapshot,
                                                          const protocol::RunState& run) const;

 private:
  const RunConfigurationServices services_;
};

}  // namespace quelt::agent
