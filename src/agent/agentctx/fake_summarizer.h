// A model provider for summary tests: the fake OpenAI-compatible server behind a real provider,
// scripted with summaries, empty answers and failures, and the requests it received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agentctx/context_strategy.h"
#include "provider/openai.h"
#include "testutil/fake_openai.h"

namespace quelt::agentctx::testing {

class FakeSummarizer {
 public:
  FakeSummarizer() {
    auto fake = testutil::NewFakeOpenAI();
    EXPECT_TRUE(fake.ok());
    if (fake.ok()) fake_ = std::move(*fake);
    provider_ = provider::NewOpenAI("k", fake_->BaseURL(), nullptr);
  }

  void Summary(std::string_view text) {
    testutil::OpenAIStream s;
    if (!text.empty()) s.Content(text);
    s.Finish("stop").Done();
    fake_->Enqueue(s);
  }
  // A failure no summary call retries.
  void Refuse() {
    fake_->Enqueue(testutil::OpenAIErrorAnswer(401, R"({"error":{"message":"bad key"}})"));
  }
  std::vector<nlohmann::json> Sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : fake_->Requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  // The content of the last message of request i.
  std::string Prompt(size_t i) const {
    std::vector<nlohmann::json> sent = Sent();
    if (i >= sent.size()) return "";
    return sent[i]["messages"].back()["content"].get<std::string>();
  }
  StrategyDeps Deps(int64_t window = 0) const {
    StrategyDeps deps;
    deps.Provider = provider_;
    deps.Model = "m";
    deps.ContextWindow = window;
    deps.LogDir = "/logs";
    deps.LogFunc = [notes = notes_](const std::string& dir, const std::string& section,
                                    const std::string& content) {
      notes->push_back(dir + "|" + section + "|" + content);
    };
    return deps;
  }
  const std::vector<std::string>& Notes() const { return *notes_; }
  const std::shared_ptr<provider::Provider>& Provider() const { return provider_; }

 private:
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::shared_ptr<provider::Provider> provider_;
  std::shared_ptr<std::vector<std::string>> notes_ = std::make_shared<std::vector<std::string>>();
};

}  // namespace quelt::agentctx::testing
