/*
 * Tests the document conversion from its small helpers up to real LibreOffice runs. The local tool
 * is driven through a converter whose backend function is replaced, so that failures, time limits
 * and session locking can be arranged without office software. The sandbox path runs the real
 * Python script in a local folder, with a shell script in the place of LibreOffice. The last test
 * needs LibreOffice and the PDF command line tools, and is skipped when soffice is not on the
 * search path.
 */
#include "tools/document_converter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "testutil/temp_home.h"
#include "tools/context_values.h"
#include "tools/document_converter_sandbox.h"
#include "tools/office_error.h"
#include "tools/process_tree.h"
#include "tools/registry.h"
#include "tools/test_tools.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {
namespace {

// Just enough for validateOfficePDF: 35 bytes, above the minimum of 12, with the right start and
// the end marker within the last 1024 bytes.
constexpr std::string_view kTinyPDF = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n";

// A failed command is recorded as a test failure but does not stop the test; the caller then goes
// on with an empty string. An empty env leaves the command's environment unset.
std::string run(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  Command cmd(std::move(argv));
  if (!env.empty()) cmd.SetEnv(std::move(env));
  quelt::Result<std::string> out = cmd.Output(Background());
  EXPECT_TRUE(out.ok()) << out.err().Message();
  return out.value_or("");
}

// The names in a folder that begin with prefix.
std::vector<std::string> namesIn(const std::string& dir, std::string_view prefix = "") {
  std::vector<std::string> names;
  quelt::Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok()) return names;
  for (const DirEntry& e : *entries) {
    if (e.name.starts_with(prefix)) names.push_back(e.name);
  }
  return names;
}

// WriteFile returns an Error that is true on failure, so ASSERT_FALSE means success here and
// throughout the tests. A fatal assertion in a helper leaves only the helper, and the calling test
// runs on.
void writeScript(const std::string& path, const std::string& body) {
  ASSERT_FALSE(WriteFile(path, "#!/bin/sh\n" + body, 0755));
}

TEST(OfficeErrorTest, ReadableDetails) {
  // The first error record ends in an escaped CR LF, the second holds a surrogate pair and a lone
  // surrogate, and the third is blank. The expected text joins the first two with a single
  // newline, turns the pair into one character of four UTF-8 bytes, replaces the lone half with
  // U+FFFD and leaves out the blank record and the output stream.
  const std::string clixml =
      "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/"
      "2004/04\"><S S=\"Error\">Open failed_x000D__x000A_</S><S S=\"Output\">ignored</S>"
      "<S S=\"Error\">  line _xD83D__xDE00_ and _xD800_ </S><S S=\"Error\"> </S></Objs>";
  // One character over the limit: 1000 are kept and an ellipsis is added, while the case of
  // exactly 1000 comes back unchanged.
  const std::string long_text(1001, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"  plain failure \n", "plain failure"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {clixml, "Open failed\nline \xF0\x9F\x98\x80 and \xEF\xBF\xBD"},
      {"#< CLIXML\n<Objs Version=\"1\"><S S=\"Output\">x</S></Objs>",
       "转换器返回了无法读取的错误信息"},
      {"#< CLIXML\nno xml at all", "转换器返回了无法读取的错误信息"},
      {long_text, std::string(1000, 'x') + "…"},
      {std::string(1000, 'y'), std::string(1000, 'y')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(officeErrorDetail(in), want) << in;
  // An escape needs four hex digits, so "_x00_" stays as it is. Two escapes may stand directly
  // next to each other, each with its own underscores.
  EXPECT_EQ(decodeOfficeXMLCharacters("a_x0041__x0042_b_x00_"), "aABb_x00_");
}

TEST(DocumentConverterPathsTest, StagingCheckAndProfile) {
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string dir = (*home)->Path();
  ASSERT_FALSE(WriteFile(dir + "/limit.docx", "x"));
  // Truncate extends the one-byte file to exactly 104857600 bytes without writing the data, which
  // puts one file on the limit and the next one byte above it.
  ASSERT_TRUE(File::Open(dir + "/limit.docx", O_WRONLY)->Truncate(kOfficeSourceLimit).ok());
  ASSERT_FALSE(WriteFile(dir + "/over.docx", "x"));
  ASSERT_TRUE(File::Open(dir + "/over.docx", O_WRONLY)->Truncate(kOfficeSourceLimit + 1).ok());
  ASSERT_FALSE(Mkdir(dir + "/folder.docx"));
  ASSERT_FALSE(WriteFile(dir + "/taken", "old"));
  ASSERT_FALSE(Symlink(dir + "/limit.docx", dir + "/link.docx"));

  EXPECT_TRUE(copyOfficeSource(dir + "/limit.docx", dir + "/copy1").ok());
  // The full size shows that the copy loop does not stop short on a file that is exactly at the
  // limit.
  EXPECT_EQ(Stat(dir + "/copy1")->size, kOfficeSourceLimit);
  EXPECT_EQ(Stat(dir + "/copy1")->Perm(), 0600u);
  // A link as the source is followed, unlike in the sandbox script, which resolves it and checks
  // where it leads.
  EXPECT_TRUE(copyOfficeSource(dir + "/link.docx", dir + "/copy2").ok());
  EXPECT_EQ(copyOfficeSource(dir + "/over.docx", dir + "/copy3").Message(),
            "document must be a regular file of at most 100 MB");
  EXPECT_EQ(copyOfficeSource(dir + "/folder.docx", dir + "/copy4").Message(),
            "document must be a regular file of at most 100 MB");
  // A named pipe is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir + "/pipe.docx").c_str(), 0600), 0);
  EXPECT_EQ(copyOfficeSource(dir + "/pipe.docx", dir + "/copy6").Message(),
            "document must be a regular file of at most 100 MB");
  // The target is created exclusively and an existing file is left alone.
  EXPECT_TRUE(Is(copyOfficeSource(dir + "/limit.docx", dir + "/taken"), ErrExist));
  EXPECT_EQ(*ReadFile(dir + "/taken"), "old");
  EXPECT_FALSE(copyOfficeSource(dir + "/none.docx", dir + "/copy5").ok());
  // The size check comes before the target is opened, so a refused source leaves no empty target
  // behind.
  EXPECT_FALSE(Stat(dir + "/copy3").ok());

  // The marker is present but too early. With "%PDF-" in front the file has 2005 bytes and its
  // tail starts at 981, while the marker stands at 15.
  std::string late(2000, ' ');
  late.replace(10, 5, "%%EOF");
  // Twelve bytes pass the size check and fail on the cut marker; eleven are refused by size alone,
  // which is why the two messages differ.
  const std::pair<std::string, std::string> pdfs[] = {
      {std::string(kTinyPDF), ""},
      {"%PDF-1.4 %%E", "converter produced an incomplete or invalid PDF"},  // 12 bytes
      {"%PDF-1.%%EO", "converter produced an empty or invalid PDF"},   // 11 bytes
      {"%PDF-" + late, "converter produced an incomplete or invalid PDF"},
      {"%PS-1.4\n%%EOF\n", "converter produced an incomplete or invalid PDF"},
  };
  for (const auto& [data, want] : pdfs) {
    ASSERT_FALSE(WriteFile(dir + "/out.pdf", data));
    Error err = validateOfficePDF(dir + "/out.pdf");
    EXPECT_EQ(err ? err.Message() : "", want) << data.substr(0, 20);
  }
  // A folder can be opened for reading, so it is the regular-file check that refuses it, with the
  // same message as a file that is too small.
  EXPECT_EQ(validateOfficePDF(dir + "/folder.docx").Message(),
            "converter produced an empty or invalid PDF");
  EXPECT_EQ(
      validateOfficePDF(dir + "/missing.pdf").Message(),
      "converter did not produce a PDF: open " + dir + "/missing.pdf: no such file or directory");

  EXPECT_EQ(officeProfileURL("/tmp/quelt-office-profile-42"),
            "file:///tmp/quelt-office-profile-42");
  // A relative folder gets its leading slash, and the space is percent-encoded by the URL type.
  EXPECT_EQ(officeProfileURL("tmp/a b"), "file:///tmp/a%20b");
}

// A converter over an injected backend function, on a temporary workspace.
class DocumentConverterTest : public ::testing::Test {
 protected:
  // The workspace is the temporary home itself. The source has an upper-case extension so that the
  // lower-casing of the staged name is seen.
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    ws_ = home_->Path();
    ASSERT_FALSE(WriteFile(ws_ + "/Report.DOCX", "word document bytes"));
    registry_ = testing::NewTestRegistry();
    // No session ID is set here, so calls with this context share one session; tests add
    // WithSessionID to get another.
    ctx_ = WithSessionWorkspace(Background(), ws_);
  }

  // Calls the tool; the result text, or "error: " and the message.
  std::string Call(const std::string& args, const Context& ctx) {
    TextResult r = convertDocumentToPDF(ctx, *registry_, converter_, ToolArguments(args));
    return r.err ? "error: " + r.err.Message() : r.text;
  }
  std::string Call(const std::string& args) { return Call(args, ctx_); }

  // A backend run that writes a PDF, or the given error.
  OfficeRunFunc Writes(std::vector<std::string>* calls, Error err = {}) {
    // calls is captured as a pointer and must outlive the converter's use of the function; err is
    // captured by value. The call is recorded before the error is returned, so failed runs count
    // too.
    return [calls, err](const Context&, const std::string& backend, const std::string& input,
                        const std::string& output) -> Error {
      calls->push_back(backend + " " + filepath::Base(input));
      if (err) return err;
      return WriteFile(output, kTinyPDF);
    };
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::string ws_;
  std::shared_ptr<Registry> registry_;
  Context ctx_;
  // Each test gets a new fixture object, so remembered failures and preferred backends do not
  // carry over from one test to the next.
  documentConverter converter_;
};

TEST_F(DocumentConverterTest, ArgumentsAndTheResult) {
  std::vector<std::string> calls;
  converter_.backends = defaultOfficeBackends();
  converter_.run = Writes(&calls);
  // An unknown field is an error, a path of blanks counts as missing, and "docx" without a dot has
  // no extension.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"path":"a.docx","extra":1})",
       "error: invalid conversion arguments: json: unknown field \"extra\""},
      {R"({"path":"  "})", "error: document path is required"},
      {R"({"path":"a.pdf"})", "error: supported document extensions: .docx, .doc, .odt, .rtf"},
      {R"({"path":"docx"})", "error: supported document extensions: .docx, .doc, .odt, .rtf"},
  };
  for (const auto& [args, want] : refused) EXPECT_EQ(Call(args), want) << args;
  // The refusals come before a backend is run, not from a failed attempt.
  EXPECT_TRUE(calls.empty());

  std::vector<std::string> live;
  // Collects what the tool reports while it runs, apart from its final result.
  const Context ctx = WithToolOutput(ctx_, [&live](std::string_view d) { live.emplace_back(d); });
  const std::string out = Call(R"({"path":"Report.DOCX"})", ctx);
  const std::vector<std::string> folders = namesIn(ws_, "document-preview-");
  ASSERT_EQ(folders.size(), 1u) << out;
  EXPECT_EQ(
      out,
      R"({"path":")" + ws_ + "/" + folders[0] +
          R"(/preview.pdf","backend":"libreoffice","attempts":[{"backend":"libreoffice","attempt":1}]})");
  // The staged copy kept the lower-cased extension and is gone; only the PDF stays.
  EXPECT_EQ(calls, std::vector<std::string>{"libreoffice source.docx"});
  EXPECT_EQ(namesIn(ws_ + "/" + folders[0]), std::vector<std::string>{"preview.pdf"});
  EXPECT_EQ(live, std::vector<std::string>{
                      "Converting document with libreoffice (attempt 1, limit 45s).\n"});
  // The backend works on the staged copy, so the user's document keeps its bytes.
  EXPECT_EQ(*ReadFile(ws_ + "/Report.DOCX"), "word document bytes");
}

TEST_F(DocumentConverterTest, FailedBackendsAreRememberedPerSession) {
  std::vector<std::string> calls;
  // The first backend is allowed two attempts so that a skipped retry can be told from a used-up
  // limit.
  converter_.backends = {{"word", std::chrono::seconds(60), 2},
                         {"libreoffice", std::chrono::seconds(45), 1}};
  converter_.run = Writes(&calls, errOfficeUnavailable);
  const std::string want =
      "error: PDF preview unavailable; failed converters will be skipped for this session. Keep "
      "the source document and report rendered layout as unverified; do not retry via exec. "
      "Attempts: ";
  // Unavailable is not retried, even with two attempts; the next backend is tried.
  EXPECT_EQ(
      Call(R"({"path":"Report.DOCX"})"),
      want +
          R"([{"backend":"word","attempt":1,"error":"converter is not installed or has no isolated instance"},{"backend":"libreoffice","attempt":1,"error":"converter is not installed or has no isolated instance"}])");
  // One run for each backend: with a retry of the first there would be three.
  EXPECT_EQ(calls.size(), 2u);
  // A conversion that fails altogether removes its preview folder as well.
  EXPECT_TRUE(namesIn(ws_, "document-preview-").empty());
  // The same session tries nothing again; another session of the workspace starts afresh.
  EXPECT_EQ(Call(R"({"path":"Report.DOCX"})"), want + "null");
  EXPECT_EQ(calls.size(), 2u);
  // From here on the backends would succeed, so a refusal can only come from the session's memory.
  // Session "s2" converts; the first session is still refused afterwards.
  converter_.run = Writes(&calls);
  EXPECT_EQ(Call(R"({"path":"Report.DOCX"})", WithSessionID(ctx_, "s2")).rfind("{\"path\"", 0), 0u);
  EXPECT_EQ(Call(R"({"path":"Report.DOCX"})"), want + "null");
}

TEST_F(DocumentConverterTest, AttemptsTimeOutsAndTheOutputCheck) {
  std::vector<std::string> calls;
  // Makes only the first run of "wps" fail, so that its second attempt gets as far as writing a
  // file.
  int failures_left = 1;
  converter_.backends = {{"word", std::chrono::milliseconds(200), 2},
                         {"wps", std::chrono::seconds(30), 2},
                         {"libreoffice", std::chrono::seconds(45), 1}};
  converter_.run = [&](const Context& ctx, const std::string& backend, const std::string&,
                       const std::string& output) -> Error {
    calls.push_back(backend);
    // The backend answers with an error of its own after its 200 ms have passed, yet the recorded
    // error is the exceeded deadline. The expired limit takes precedence over what the backend
    // says.
    if (backend == "word") {
      (void)SleepFor(ctx, std::chrono::seconds(30));  // ends with the attempt's limit
      return NewError("word gave up");
    }
    if (backend == "wps") {
      if (failures_left-- > 0) return NewError("exit status 3: busy");
      // Reports success but writes only 10 bytes, below the minimum of 12, so the output check has
      // to turn the attempt into a failure.
      return WriteFile(output, "%PDF-short");
    }
    return WriteFile(output, kTinyPDF);
  };
  // The call as a whole succeeds, through the third backend, and its result still lists the failed
  // attempts before it.
  const std::string out = Call(R"({"path":"Report.DOCX"})");
  // A timed-out backend gets no second attempt; a failed attempt is retried; a PDF that fails
  // the check is the attempt's error.
  EXPECT_EQ(calls, (std::vector<std::string>{"word", "wps", "wps", "libreoffice"}));
  EXPECT_NE(
      out.find(
          R"("attempts":[{"backend":"word","attempt":1,"error":"context deadline exceeded"},{"backend":"wps","attempt":1,"error":"exit status 3: busy"},{"backend":"wps","attempt":2,"error":"converter produced an empty or invalid PDF"},{"backend":"libreoffice","attempt":1}])"),
      std::string::npos)
      << out;
  // The backend that succeeded is tried first next time, before others that have not failed.
  converter_.backends = {{"pages", std::chrono::seconds(5), 1},
                         {"libreoffice", std::chrono::seconds(45), 1}};
  calls.clear();
  EXPECT_EQ(Call(R"({"path":"Report.DOCX"})").rfind("{\"path\"", 0), 0u);
  // As the preferred backend succeeds, "pages" is not run at all.
  EXPECT_EQ(calls, std::vector<std::string>{"libreoffice"});
}

TEST_F(DocumentConverterTest, OneConversionOfASessionAtATime) {
  converter_.backends = defaultOfficeBackends();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // Holds the runs inside the backend until the test lets them go, so that their overlap does not
  // depend on timing.
  Chan<int> release(1);
  std::atomic<int> started{0};
  converter_.run = [&](const Context& ctx, const std::string&, const std::string&,
                       const std::string& output) -> Error {
    // running counts the backends active now, most keeps the highest such count, and started only
    // grows, which lets the test wait until a run is truly inside the backend.
    const int now = ++running;
    most = std::max(most.load(), now);
    ++started;
    (void)release.Recv(ctx);
    --running;
    return WriteFile(output, kTinyPDF);
  };
  std::string first;
  // Takes the session's slot and keeps it, since nothing has been sent to release yet.
  std::thread t([&] { first = Call(R"({"path":"Report.DOCX"})"); });
  while (started.load() == 0) std::this_thread::yield();
  // A second call of the same session waits for the gate within its own budget.
  auto [short_ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(100));
  // The first call still holds the slot, so this one ends when its 100 ms are over.
  EXPECT_EQ(Call(R"({"path":"Report.DOCX"})", short_ctx), "error: context deadline exceeded");
  cancel();
  // Another session converts meanwhile.
  std::string other;
  // A different session ID means a different gate, so this call reaches the backend although the
  // first is still blocked there.
  std::thread u([&] { other = Call(R"({"path":"Report.DOCX"})", WithSessionID(ctx_, "x")); });
  while (started.load() < 2) std::this_thread::yield();
  // Two at once shows that the gate belongs to the session and not to the converter as a whole.
  EXPECT_EQ(most.load(), 2);
  // One value for each of the two blocked runs. The channel buffers a single value, so the second
  // send may have to wait until a run has taken the first.
  ASSERT_FALSE(release.Send(Background(), 1));
  ASSERT_FALSE(release.Send(Background(), 1));
  // first and other are written by the threads and may be read only after both joins.
  t.join();
  u.join();
  EXPECT_EQ(first.rfind("{\"path\"", 0), 0u) << first;
  EXPECT_EQ(other.rfind("{\"path\"", 0), 0u) << other;
  // One folder for each successful call; the call that timed out at the gate left none.
  EXPECT_EQ(namesIn(ws_, "document-preview-").size(), 2u);
}

TEST_F(DocumentConverterTest, OfficeCommands) {
  const std::string bin = home_->Join("bin");
  ASSERT_FALSE(MkdirAll(bin));
  writeScript(bin + "/unavailable", "exit 20\n");
  writeScript(bin + "/failing", "echo 'first line'; echo 'to stderr' >&2; exit 3\n");
  // The shell writes its own process ID to the file named by its argument, then keeps one sleep in
  // the background and one in the foreground, so that killing the shell alone would leave
  // processes behind.
  writeScript(bin + "/stalling", "echo $$ > \"$1\"; sleep 30 & sleep 30\n");
  // Passed in place of the workspace's tool environment; the scripts need it to find sleep.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  EXPECT_TRUE(
      Is(runOfficeCommand(ctx_, *registry_, env, bin + "/unavailable", {}), errOfficeUnavailable));
  // Standard output and standard error are captured together, in the order written, and the detail
  // follows the exit status.
  EXPECT_EQ(runOfficeCommand(ctx_, *registry_, env, bin + "/failing", {}).Message(),
            "exit status 3: first line\nto stderr");
  // Far shorter than the 30 seconds of the sleeps, so the command can end in time only by being
  // stopped.
  auto [limited, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(300));
  Error err = runOfficeCommand(limited, *registry_, env, bin + "/stalling", {home_->Join("pid")});
  cancel();
  EXPECT_TRUE(Is(err, DeadlineExceeded)) << err.Message();
  // The whole group went with it, the background sleep included.
  quelt::Result<int64_t> pid = ParseInt(TrimSpace(*ReadFile(home_->Join("pid"))), 10, 64);
  ASSERT_TRUE(pid.ok());
  // The command runs in a process group of its own, so the shell's process ID is also the ID of
  // the group, and the check covers the background sleep.
  EXPECT_FALSE(*processGroupAlive(*pid));
  // A program that cannot be started is returned as an error as well.
  EXPECT_FALSE(runOfficeCommand(ctx_, *registry_, env, bin + "/missing", {}).ok());
}

TEST(DocumentConverterSandboxTest, AnswersAreChecked) {
  // The first answer comes back unchanged. The bad paths each break one part of the form:
  // absolute, with "..", too deep, with ".", a wrong folder, a wrong file name; the last one has a
  // good path but another backend.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"path":"document-preview-ab12/preview.pdf","backend":"libreoffice","attempts":[{"backend":"libreoffice","attempt":1}]})",
       R"({"path":"document-preview-ab12/preview.pdf","backend":"libreoffice","attempts":[{"backend":"libreoffice","attempt":1}]})"},
      {"not json", "sandbox converter returned an invalid result"},
      {R"({"path":"/w/document-preview-a/preview.pdf","backend":"libreoffice"})",
       "sandbox converter returned an invalid preview path"},
      {R"({"path":"document-preview-a/../preview.pdf","backend":"libreoffice"})",
       "sandbox converter returned an invalid preview path"},
      {R"({"path":"document-preview-a/x/preview.pdf","backend":"libreoffice"})",
       "sandbox converter returned an invalid preview path"},
      {R"({"path":"document-preview-a/./preview.pdf","backend":"libreoffice"})",
       "sandbox converter returned an invalid preview path"},
      {R"({"path":"other/preview.pdf","backend":"libreoffice"})",
       "sandbox converter returned an invalid preview path"},
      {R"({"path":"document-preview-a/out.pdf","backend":"libreoffice"})",
       "sandbox converter returned an invalid preview path"},
      {R"({"path":"document-preview-a/preview.pdf","backend":"word"})",
       "sandbox converter returned an invalid preview path"},
  };
  for (const auto& [answer, want] : cases) {
    quelt::Result<std::string> r = acceptSandboxConversion(answer);
    EXPECT_EQ(r.ok() ? *r : r.err().Message(), want) << answer;
  }
}

// A sandbox whose LibreOffice is a small script: it checks its arguments' form and writes the PDF
// where LibreOffice would.
class SandboxConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(*home);
    box_ = home_->Join("box");
    ASSERT_FALSE(MkdirAll(box_ + "/docs"));
    ASSERT_FALSE(MkdirAll(home_->Join("tools")));
    // The tools folder holds python3 and nothing else, so a search path of this folder alone can
    // run the script but finds no LibreOffice, even on a machine that has it installed.
    ASSERT_FALSE(Symlink("/usr/bin/python3", home_->Join("tools/python3")));
    // Exits with 9 or 8 when the arguments do not have the expected form, which would fail the
    // conversion. Argument six is the output folder and seven the staged file: "source.docx" loses
    // its extension and becomes "source.pdf". Doubled percent signs are printf's escape, so the
    // file reads "%PDF-1.4", "%%EOF", 15 bytes in all.
    writeScript(
        home_->Join("fake-soffice"),
        "case \"$1\" in -env:UserInstallation=file://*) ;; *) exit 9;; esac\n"
        "[ \"$2 $3 $4 $5\" = '--headless --convert-to pdf --outdir' ] || exit 8\n"
        "base=${7##*/}; printf '%%PDF-1.4\\n%%%%EOF\\n' > \"$6/${base%.*}.pdf\"\n");
    // The apostrophe in the name tests the shell quoting of the path.
    ASSERT_FALSE(WriteFile(box_ + "/docs/it's.docx", "doc"));
    ASSERT_FALSE(WriteFile(home_->Join("outside.docx"), "doc"));
    // The link lies inside the sandbox folder but leads to a document outside it.
    ASSERT_FALSE(Symlink(home_->Join("outside.docx"), box_ + "/docs/link.docx"));
  }

  std::string Convert(SandboxWorkspace& box, const std::string& path) {
    TextResult r = convertSandboxDocument(Background(), box, path);
    return r.err ? "error: " + r.err.Message() : r.text;
  }

  std::unique_ptr<testutil::TempHome> home_;
  std::string box_;
};

TEST_F(SandboxConversionTest, ProvisioningQuotingAndRefusals) {
  // No converter and nothing to provision it: the script's own message.
  testing::FolderWorkspace bare(box_);
  bare.path = home_->Join("tools");
  EXPECT_EQ(Convert(bare, "docs/it's.docx"),
            "error: PDF preview unavailable in sandbox; keep the source and report rendered layout "
            "as unverified; do not retry via exec: LibreOffice is unavailable in this sandbox; "
            "enable/install the cloud runtime containing LibreOffice, then retry. Rendered layout "
            "remains unverified.");
  // This workspace is no provisioner, so there is no check beforehand and the conversion is its
  // only command.
  ASSERT_EQ(bare.commands.size(), 1u);

  // A provisioning sandbox is checked, provisioned once, and converts; the quote survives.
  testing::ConverterFolderWorkspace box(box_, home_->Join("sbin"), home_->Join("fake-soffice"));
  box.path = home_->Join("tools");
  const std::string out = Convert(box, "docs/it's.docx");
  const std::vector<std::string> folders = namesIn(box_, "document-preview-");
  ASSERT_EQ(folders.size(), 1u) << out;
  // The path is relative to the sandbox folder, unlike the absolute path of a local conversion.
  EXPECT_EQ(
      out,
      R"({"path":")" + folders[0] +
          R"(/preview.pdf","backend":"libreoffice","attempts":[{"backend":"libreoffice","attempt":1}]})");
  EXPECT_EQ(namesIn(box_ + "/" + folders[0]), std::vector<std::string>{"preview.pdf"});
  EXPECT_EQ(box.ensureCalls, 1);
  EXPECT_EQ(box.commands.front(), "command -v soffice || command -v libreoffice");
  // The check now finds the converter that the first call provisioned, so the count of
  // provisioning calls stays at one.
  Convert(box, "docs/it's.docx");
  EXPECT_EQ(box.ensureCalls, 1);
  // Both previews are removed so that the check for leftover folders further down sees only what
  // the refused calls leave.
  RemoveAll(box_ + "/" + folders[0]).IgnoreError();
  RemoveAll(box_ + "/" + namesIn(box_, "document-preview-").at(0)).IgnoreError();

  // Links and paths out of the workspace, and other extensions, are refused by the script.
  const std::string refused =
      "error: PDF preview unavailable in sandbox; keep the source and report rendered layout as "
      "unverified; do not retry via exec: ";
  // The script resolves the link first and then finds the target outside its root; only the start
  // of the message is compared.
  EXPECT_EQ(Convert(box, "docs/link.docx").rfind(refused, 0), 0u);
  // This wording comes from Python's relative_to, whose error text the script passes on.
  EXPECT_NE(Convert(box, "../outside.docx").find("is not in the subpath of"), std::string::npos);
  ASSERT_FALSE(WriteFile(box_ + "/notes.txt", "x"));
  EXPECT_EQ(Convert(box, "notes.txt"), refused +
                                           "supported document extensions: .docx, .doc, "
                                           ".odt, .rtf");
  // The refusals happen before the script creates its preview folder.
  EXPECT_TRUE(namesIn(box_, "document-preview-").empty());

  // A provisioning failure ends the call unchanged.
  testing::ConverterFolderWorkspace failing(box_, home_->Join("sbin2"),
                                            home_->Join("fake-soffice"));
  failing.path = home_->Join("tools");
  // Makes provisioning fail. A fresh folder for the converter keeps the check from finding the one
  // provisioned above.
  failing.ensureErr = NewError("prepare LibreOffice in sandbox: no package source");
  // The message stands without the "PDF preview unavailable" text, which is added only when the
  // conversion command itself exits with a failure.
  EXPECT_EQ(Convert(failing, "docs/it's.docx"),
            "error: prepare LibreOffice in sandbox: no package source");
}

// Debian's LibreOffice, for real: fixtures from one soffice run, then the tool's own conversions.
TEST(DocumentConverterLibreOfficeTest, ConvertsWordOpenDocumentAndRTF) {
  if (!LookPath("soffice").ok()) GTEST_SKIP() << "LibreOffice is not installed";
  auto home = testutil::NewTempHome();
  ASSERT_TRUE(home.ok());
  const std::string dir = (*home)->Path();
  const std::string ws = dir + "/ws";
  ASSERT_FALSE(MkdirAll(ws));
  ASSERT_FALSE(WriteFile(dir + "/report.html",
                         "<html><body><h1>Quarterly report</h1><p>Alpha beta gamma.</p>"
                         "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr>"
                         "</table></body></html>"));
  // The DOCX is made from HTML by naming the export filter after the format. The profile folder
  // lies outside the workspace, so it cannot be mistaken for something the tool left there.
  run({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless", "--convert-to",
       "docx:MS Word 2007 XML", "--outdir", ws, dir + "/report.html"});
  // Checked on its own, since the run helper sees only the exit status, not whether a file was
  // written.
  ASSERT_TRUE(Stat(ws + "/report.docx").ok());
  // Builds the smallest OpenDocument text by hand: a ZIP archive with the mimetype entry first, a
  // manifest and one paragraph of content.
  run({"/usr/bin/python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "z.writestr('mimetype', 'application/vnd.oasis.opendocument.text')\n"
       "z.writestr('META-INF/manifest.xml', '<?xml version=\"1.0\"?><manifest:manifest "
       "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
       "manifest:version=\"1.2\"><manifest:file-entry manifest:full-path=\"/\" "
       "manifest:media-type=\"application/vnd.oasis.opendocument.text\"/><manifest:file-entry "
       "manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
       "</manifest:manifest>')\n"
       "z.writestr('content.xml', '<?xml version=\"1.0\"?><office:document-content "
       "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
       "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
       "<office:body><office:text><text:p>Open document words.</text:p></office:text>"
       "</office:body></office:document-content>')\n"
       "z.close()\n",
       ws + "/notes.odt"});
  ASSERT_FALSE(WriteFile(ws + "/letter.rtf",
                         "{\\rtf1\\ansi {\\fonttbl\\f0 Arial;}\\f0 Rich "
                         "text words.\\par}"));

  // Goes through a full registry and calls the tool by name, so its registration and default
  // backends are tested too, not only the function behind it.
  std::shared_ptr<Registry> registry = NewRegistry("", ws, {WithoutHostPersistence()});
  const Context ctx = WithSessionWorkspace(Background(), ws);
  const std::pair<std::string, std::string> sources[] = {
      {"report.docx", "Quarterly report"},
      {"notes.odt", "Open document words."},
      {"letter.rtf", "Rich text words."},
  };
  for (const auto& [name, words] : sources) {
    // Taken before the conversion and compared after it, to show that the source is left
    // untouched.
    const std::string digest = Sha256Hex(*ReadFile(ws + "/" + name));
    TextResult out =
        registry->Execute(ctx, "convert_document_to_pdf", R"({"path":")" + name + R"("})");
    ASSERT_FALSE(out.err) << name << ": " << out.err.Message();
    officeConversionResult result;
    ASSERT_FALSE(json::Unmarshal(out.text, &result)) << out.text;
    EXPECT_EQ(result.backend, "libreoffice");
    ASSERT_EQ(result.attempts.size(), 1u);
    EXPECT_TRUE(result.attempts[0].error.empty());
    // Two levels up from the PDF is the workspace, so the preview folder lies directly in it.
    EXPECT_EQ(filepath::Dir(filepath::Dir(result.path)), ws);
    EXPECT_EQ(namesIn(filepath::Dir(result.path)), std::vector<std::string>{"preview.pdf"});
    // pdfinfo must be able to read the file, and the extracted text must hold the source's words;
    // the tool's own check looks only at the two ends of the file.
    EXPECT_NE(run({"/usr/bin/pdfinfo", result.path}).find("Pages:"), std::string::npos);
    EXPECT_NE(run({"/usr/bin/pdftotext", result.path, "-"}).find(words), std::string::npos);
    EXPECT_EQ(Sha256Hex(*ReadFile(ws + "/" + name)), digest);
    RemoveAll(filepath::Dir(result.path)).IgnoreError();
  }

  // The same document in a folder-backed sandbox, with the sandbox's LibreOffice.
  const std::string box = dir + "/box";
  ASSERT_FALSE(MkdirAll(box));
  ASSERT_FALSE(WriteFile(box + "/report.docx", *ReadFile(ws + "/report.docx")));
  auto sandbox = std::make_shared<testing::FolderWorkspace>(box);
  // With a sandbox in the context the same tool name takes the sandbox route, and the path is
  // relative to the sandbox folder.
  TextResult out = registry->Execute(WithSandboxWorkspace(ctx, sandbox), "convert_document_to_pdf",
                                     R"({"path":"report.docx"})");
  ASSERT_FALSE(out.err) << out.err.Message();
  officeConversionResult result;
  ASSERT_FALSE(json::Unmarshal(out.text, &result)) << out.text;
  // The answered path is relative, so the sandbox folder is put in front to reach the file from
  // here.
  EXPECT_NE(run({"/usr/bin/pdftotext", box + "/" + result.path, "-"}).find("Quarterly report"),
            std::string::npos);
  EXPECT_EQ(namesIn(box + "/" + filepath::Dir(result.path)),
            std::vector<std::string>{"preview.pdf"});
}

}  // namespace
}  // namespace quelt::tools
