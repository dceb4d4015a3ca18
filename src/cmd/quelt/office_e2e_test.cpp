// convert_document_to_pdf through `quelt exec`: Debian's LibreOffice converts a Word document
// into a preview beside the workspace's files, and without LibreOffice on the search path the
// failed converter is remembered for the rest of the conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "testutil/fake_openai.h"
#include "testutil/temp_home.h"

namespace quelt::cmdquelt {
namespace {

using testutil::OpenAIStream;

class OfficeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = testutil::NewTempHome();
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
    for (const char* dir : {"home", "ws", "cwd", "xdg", "nobin"}) {
      ASSERT_FALSE(MkdirAll(root_->Join(dir), 0755));
    }
    auto fake = testutil::NewFakeOpenAI();
    ASSERT_TRUE(fake.ok());
    fake_ = std::move(*fake);
  }

  void CallTool(const std::string& id, const std::string& args) {
    fake_->Enqueue(OpenAIStream()
                       .ToolCall(0, id, "convert_document_to_pdf", args)
                       .Finish("tool_calls")
                       .Usage(10, 5)
                       .Done());
  }

  // One run; its exit code.
  int Run(const std::string& path) {
    Command cmd({QUELT_BINARY, "exec", "--api-key", "K", "--api-base", fake_->BaseURL(),
                 "--workspace", root_->Join("ws"), "--query", "convert"});
    cmd.SetEnv({"QUELT_HOME=" + root_->Join("home"), "HOME=" + root_->Path(),
                "XDG_CACHE_HOME=" + root_->Join("xdg"), "PATH=" + path, "LANG=en_US.UTF-8",
                "QUELT_LANGUAGE=en-US", "QUELT_MODEL_GATEWAY_URL=http://127.0.0.1:9",
                "QUELT_RUNTIME_MANIFEST_URL=http://127.0.0.1:9/manifest.json",
                "QUELT_RUNTIME_AUTO_INSTALL=false"});
    cmd.SetDir(root_->Join("cwd"));
    cmd.SetStdin(Stdio::Null());
    cmd.SetStdout(Stdio::Capture());
    cmd.SetStderr(Stdio::Capture());
    // A guard against a run that never ends, not a measure of its speed.
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::minutes(3));
    Error err = cmd.Run(ctx);
    cancel();
    stderr_ = cmd.CapturedStderr();
    std::optional<ExitStatus> status = cmd.Status();
    return err && !As<ExitError>(err) ? -1 : status ? status->code : -1;
  }

  // The text the model was given as the result of the tool call of request n (0-based).
  std::string ToolResult(size_t n) {
    const std::vector<testutil::RecordedRequest> reqs = fake_->Requests();
    if (n >= reqs.size()) return "";
    json::Value body = json::Value::parse(reqs[n].body, nullptr, false);
    if (!body.contains("messages")) return "";
    const json::Value& last = body["messages"].back();
    return last.value("role", "") == "tool" && last["content"].is_string()
               ? last["content"].get<std::string>()
               : last.dump();
  }

  std::unique_ptr<testutil::TempHome> root_;
  std::unique_ptr<testutil::FakeOpenAI> fake_;
  std::string stderr_;
};

TEST_F(OfficeE2ETest, LibreOfficeConvertsAWordDocument) {
  if (!LookPath("soffice").ok()) GTEST_SKIP() << "LibreOffice is not installed";
  const std::string ws = root_->Join("ws");
  ASSERT_FALSE(WriteFile(root_->Join("report.html"),
                         "<html><body><h1>Quarterly report</h1><p>Alpha beta.</p></body></html>"));
  Command fixture({"soffice", "-env:UserInstallation=file://" + root_->Join("profile"),
                   "--headless", "--convert-to", "docx:MS Word 2007 XML", "--outdir", ws,
                   root_->Join("report.html")});
  ASSERT_TRUE(fixture.CombinedOutput(Background()).ok());
  const std::string digest = Sha256Hex(*ReadFile(ws + "/report.docx"));
  CallTool("call_0", R"({"path":"report.docx"})");
  fake_->Enqueue(OpenAIStream().Content("done").Finish("stop").Usage(10, 5).Done());
  ASSERT_EQ(Run("/usr/local/bin:/usr/bin:/bin"), 0) << stderr_;
  const std::string result = ToolResult(1);
  const std::string prefix = "{\"path\":\"" + ws + "/document-preview-";
  ASSERT_EQ(result.rfind(prefix, 0), 0u) << result;
  EXPECT_NE(result.find(R"(/preview.pdf","backend":"libreoffice","attempts":[{"backend":)"
                        R"("libreoffice","attempt":1}]})"),
            std::string::npos)
      << result;
  const std::string pdf = result.substr(9, result.find("\",\"backend\"") - 9);
  Command info({"/usr/bin/pdfinfo", pdf});
  quelt::Result<std::string> pages = info.Output(Background());
  ASSERT_TRUE(pages.ok());
  EXPECT_NE(pages->find("Pages:"), std::string::npos);
  EXPECT_EQ(Sha256Hex(*ReadFile(ws + "/report.docx")), digest);
}

TEST_F(OfficeE2ETest, WithoutLibreOfficeTheConverterIsNotTriedAgain) {
  ASSERT_FALSE(WriteFile(root_->Join("ws/letter.rtf"), "{\\rtf1 Letter.\\par}"));
  CallTool("call_0", R"({"path":"letter.rtf"})");
  CallTool("call_1", R"({"path":"letter.rtf"})");
  fake_->Enqueue(OpenAIStream().Content("done").Finish("stop").Usage(10, 5).Done());
  ASSERT_EQ(Run(root_->Join("nobin")), 0) << stderr_;
  const std::string head =
      "PDF preview unavailable; failed converters will be skipped for this session. Keep the "
      "source document and report rendered layout as unverified; do not retry via exec. "
      "Attempts: ";
  const std::string first = ToolResult(1);
  EXPECT_NE(first.find(head + R"([{"backend":"libreoffice","attempt":1,"error":"converter is )"
                              R"(not installed or has no isolated instance"}])"),
            std::string::npos)
      << first;
  const std::string second = ToolResult(2);
  EXPECT_NE(second.find(head + "null"), std::string::npos) << second;
  quelt::Result<std::vector<DirEntry>> left = ReadDir(root_->Join("ws"));
  ASSERT_TRUE(left.ok());
  for (const DirEntry& e : *left) {
    EXPECT_FALSE(e.name.starts_with("document-preview-")) << e.name;  // nothing stays behind
  }
}

}  // namespace
}  // namespace quelt::cmdquelt
