/*
 * Exercises the checks on files a command declares as its outputs or inputs: resolving a
 * declaration, checking one file or table, claiming paths for an owner, validating, publishing by
 * rename and releasing. The fixture gives every test its own temporary home, and expected messages
 * are built from its paths at run time. Errors are mostly compared as full text, with an empty
 * string meaning success, so rewording a message breaks tests. In the tests that hold a contract
 * the order of lines matters, because a contract prepared earlier still affects the calls and file
 * writes after it.
 */
#include "tools/exec_artifacts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/file.h"
#include "base/path.h"
#include "testutil/temp_home.h"
#include "tools/context_values.h"
#include "tools/file_paths.h"

namespace quelt::tools {

namespace {

// The digest covers exactly three bytes, so a file that should match it must be written without a
// trailing newline.
const std::string kDigestOfABC = Sha256Hex("abc");

class ExecArtifactsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use home_ without a null
  // check.
  void SetUp() override {
    auto home = testutil::NewTempHome();
    ASSERT_TRUE(home.ok());
    home_ = std::move(home).value();
  }

  std::string Path(std::string_view rel) const { return home_->Join(rel); }
  // Parent folders are made first, so a test can name a nested file directly. A failed assertion
  // leaves only this helper, not the calling test. Writing an existing name replaces its content,
  // which several tests use to change a file under a live contract.
  void Write(std::string_view rel, std::string_view data) const {
    std::string path = Path(rel);
    ASSERT_FALSE(MkdirAll(filepath::Dir(path)));
    ASSERT_FALSE(WriteFile(path, data));
  }
  // Gives the canonical form in which the busy message names a path, which can differ from the
  // plain result of Path. A fatal assertion cannot be used in a function that returns a value, so
  // a failure is recorded and an empty string returned.
  std::string Key(std::string_view rel) const {
    auto key = canonicalFileTargetPath(Path(rel));
    EXPECT_TRUE(key.ok());
    return key.ok() ? *key : "";
  }

  std::unique_ptr<testutil::TempHome> home_;
};

// The count is stored as given, even when negative, and 0 is a real expectation of an empty file
// rather than a missing one.
ExecOutput Bytes(std::string path, int64_t n) {
  ExecOutput out;
  out.Path = std::move(path);
  out.ExpectedBytes = n;
  return out;
}

// Size and digest stay unset, so the schema is the only check such an artifact carries.
ExecOutput Table(std::string path, ExecTable table) {
  ExecOutput out;
  out.Path = std::move(path);
  out.Table = std::move(table);
  return out;
}

// Maps success to an empty string, which lets one error column in a case table cover both passing
// and failing rows.
std::string Message(const Error& err) { return err ? err.Message() : ""; }

// The case table covers what a declaration must contain; the part after the loop covers how an
// accepted one is rewritten. Nothing is created on disk here, so resolving must not depend on the
// files existing.
TEST_F(ExecArtifactsTest, ResolveArtifact) {
  const std::string work = Path("work");
  ExecTable columns;
  columns.RequiredColumns = {"id"};
  struct Case {
    std::string name;
    ExecOutput artifact;
    std::string error;
  };
  // Takes the object by value and returns the changed copy, so only_path and columns stay intact
  // for the next row.
  auto with = [](auto out, auto change) {
    change(out);
    return out;
  };
  // Declares no check at all, so it is refused as it stands, and in the digest rows SHA256 is the
  // single thing that decides the result.
  ExecOutput only_path;
  only_path.Path = "a.txt";
  const std::string needs_check =
      "each artifact needs a path and expected_bytes, sha256 or a table schema";
  const std::string bad_table =
      "table needs required_columns, a nonnegative min_rows and CSV/TSV delimiter";
  const std::string bad_digest = "sha256 must be a 64-character hexadecimal digest";
  const Case cases[] = {
      {"only a path", only_path, needs_check},
      {"blank path", Bytes(" \t", 0), needs_check},
      {"zero bytes alone", Bytes("a.txt", 0), ""},
      {"negative bytes", Bytes("a.txt", -1), "expected_bytes must be non-negative"},
      {"digest in capitals",
       with(only_path, [](auto& o) { o.SHA256 = "ABCDEF" + std::string(58, '0'); }), ""},
      {"63 digits", with(only_path, [](auto& o) { o.SHA256 = std::string(63, 'a'); }), bad_digest},
      {"65 digits", with(only_path, [](auto& o) { o.SHA256 = std::string(65, 'a'); }), bad_digest},
      {"non-hex digit", with(only_path, [](auto& o) { o.SHA256 = "g" + std::string(63, 'a'); }),
       bad_digest},
      {"table without columns", Table("t.csv", {}), bad_table},
      {"negative min_rows", Table("t.csv", with(columns, [](auto& t) { t.MinRows = -1; })),
       bad_table},
      {"semicolon delimiter", Table("t.csv", with(columns, [](auto& t) { t.Delimiter = ";"; })),
       bad_table},
      {"reference without id column",
       Table("t.csv", with(columns, [](auto& t) { t.ReferencePath = "r.csv"; })),
       "table reference_path requires id_column"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resolving rewrites its argument in place, and the cases are const, so each pass works on a
    // copy.
    ExecOutput artifact = c.artifact;
    EXPECT_EQ(Message(resolveExecArtifact(work, artifact)), c.error);
  }

  // Three rewrites are checked at once: "./sub/../t.csv" loses its dot parts and becomes t.csv
  // under work, the digest of 2 + 62 = 64 characters turns to lower case, and the relative
  // reference path is joined to the same folder.
  ExecOutput resolved = with(Table("./sub/../t.csv", columns), [](auto& o) {
    o.SHA256 = "AB" + std::string(62, 'C');
    o.Table->IDColumn = "id";
    o.Table->ReferencePath = "refs/r.csv";
  });
  // Copied before resolving, so a table shared between copies would show up below as a changed
  // ReferencePath.
  ExecOutput declared = resolved;
  ASSERT_FALSE(resolveExecArtifact(work, resolved));
  EXPECT_EQ(resolved.Path, work + "/t.csv");
  EXPECT_EQ(resolved.SHA256, "ab" + std::string(62, 'c'));
  EXPECT_EQ(resolved.Table->ReferencePath, work + "/refs/r.csv");
  EXPECT_EQ(declared.Table->ReferencePath, "refs/r.csv");  // the caller's copy is unchanged
}

// Checks one path against an optional size and an optional digest. An absent size or an empty
// digest means that property is not compared.
TEST_F(ExecArtifactsTest, SingleFileCheck) {
  Write("empty", "");
  Write("abc", "abc");
  ASSERT_FALSE(Symlink(Path("abc"), Path("link")));
  // Opening a FIFO for reading can block until a writer appears, and none ever does here, so the
  // check has to refuse it without waiting for data.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_FALSE(Mkdir(Path("dir")));
  struct Case {
    std::string file;
    std::optional<int64_t> bytes;
    std::string sha256;
    std::string error;
  };
  // Each failing row breaks one rule. The "abd" digest belongs to content of the same length and
  // comes without a size, so only hashing can tell the difference. The folder and the FIFO are
  // refused for their type although a size of 0 is expected.
  const Case cases[] = {
      {"empty", 0, "", ""},
      {"abc", 3, kDigestOfABC, ""},
      {"link", 3, kDigestOfABC, ""},  // a symbolic link is followed
      {"abc", 4, "", Path("abc") + " has 3 bytes, expected 4"},
      {"abc", std::nullopt, Sha256Hex("abd"), Path("abc") + " SHA-256 does not match the source"},
      {"dir", 0, "", "output " + Path("dir") + " is not a regular file"},
      {"fifo", 0, "", "output " + Path("fifo") + " is not a regular file"},
      {"missing", 0, "",
       "open output " + Path("missing") + ": open " + Path("missing") +
           ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(Message(validateExecOutput(Background(), Path(c.file), c.bytes, c.sha256, "",
                                         std::nullopt)),
              c.error);
  }
  // The file matches its size and digest, so cancellation is the only reason the next two calls
  // can fail.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(
      Is(validateExecOutput(ctx, Path("abc"), 3, kDigestOfABC, "", std::nullopt), Canceled));
  // With no digest requested there is nothing to hash, yet the cancelled context must still be
  // noticed.
  EXPECT_TRUE(Is(validateExecOutput(ctx, Path("abc"), 3, "", "", std::nullopt), Canceled));
  EXPECT_EQ(*execFileSHA256(Background(), Path("link")), kDigestOfABC);
  EXPECT_EQ(Message(execFileSHA256(Background(), Path("dir")).err()),
            "input is not a readable regular file: " + Path("dir"));
}

// Runs a written table against a schema, then checks the row limit and the values that
// readExecTable returns. The two reference files are written once and shared by the cases.
TEST_F(ExecArtifactsTest, TableChecks) {
  Write("ref.csv", "id\nA\nB\nC\n");
  Write("ref_dup.csv", "key\nA\nA\n");
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    ExecTable spec;
    std::string error;  // "%s" stands for the table's path
  };
  // Starts from a schema that requires only the id column and applies one change, so a row shows
  // just what it adds.
  auto spec = [](auto change) {
    ExecTable t;
    t.RequiredColumns = {"id"};
    change(t);
    return t;
  };
  auto plain = spec([](auto&) {});
  auto id = spec([](auto& t) { t.IDColumn = "id"; });
  // The reference holds A, B and C. With subset false the IDs must be the same set in whatever
  // order; with true some may be missing, but an unknown one such as Z still fails.
  auto ref = [&](bool subset) {
    return spec([&](auto& t) {
      t.IDColumn = "id";
      t.ReferencePath = Path("ref.csv");
      t.AllowSubset = subset;
    });
  };
  const Case cases[] = {
      {"rows", "t.csv", "id,name\n1,a\n2,b\n", plain, ""},
      {"header only, min_rows 0", "t.csv", "id\n", plain, "%s has 0 rows, needs at least 1"},
      {"header only, min_rows 1", "t.csv", "id\n", spec([](auto& t) { t.MinRows = 1; }),
       "%s has 0 rows, needs at least 1"},
      {"too few rows", "t.csv", "id\n1\n", spec([](auto& t) { t.MinRows = 3; }),
       "%s has 1 rows, needs at least 3"},
      {"empty file", "t.csv", "", plain, "%s header: EOF"},
      {"bom and space before a name", "t.csv", "\xEF\xBB\xBF id,x\n1,2\n", plain, ""},
      {"duplicate column", "t.csv", "id,x, x\n1,2,3\n", plain, "%s has a duplicate column \"x\""},
      {"missing column", "t.csv", "x\n1\n", plain, "%s missing required column \"id\""},
      {"missing non-empty column", "t.csv", "id\n1\n",
       spec([](auto& t) { t.NonEmptyColumns = {"name"}; }), "%s missing required column \"name\""},
      {"tsv extension in capitals", "t.TSV", "x\tid\n1\t2\n", plain, ""},
      {"tsv read as csv when asked", "t.TSV", "x\tid\n1\t2\n",
       spec([](auto& t) { t.Delimiter = ","; }), "%s missing required column \"id\""},
      {"tab delimiter on a csv name", "t.csv", "x\tid\n1\t2\n",
       spec([](auto& t) { t.Delimiter = "\t"; }), ""},
      {"blank non-empty cell", "t.csv", "id,name\n1,a\n2, \n",
       spec([](auto& t) { t.NonEmptyColumns = {"name"}; }), "%s row 2 has an empty name"},
      {"blank id", "t.csv", "id\n1\n \n", id, "%s has an empty or duplicate id"},
      {"repeated id, trimmed", "t.csv", "id\n1\n 1\n", id, "%s has an empty or duplicate id"},
      {"allowed value", "t.csv", "id,kind\n1,x\n", spec([](auto& t) {
         t.AllowedValues = {{"kind", {"x", "y"}}};
       }),
       ""},
      {"allowed values are compared untrimmed", "t.csv", "id,kind\n1, x\n", spec([](auto& t) {
         t.AllowedValues = {{"kind", {"x", "y"}}};
       }),
       "%s row 1 has a kind value absent from the declared reference vocabulary"},
      {"empty allowed list admits nothing", "t.csv", "id,kind\n1,\n", spec([](auto& t) {
         // A listed column with no values is still restricted, so even the blank kind cell is
         // refused.
         t.AllowedValues = {{"kind", {}}};
       }),
       "%s row 1 has a kind value absent from the declared reference vocabulary"},
      {"malformed row", "t.csv", "id,x\n1,2\n3\n", plain,
       "%s row 2: record on line 3: wrong number of fields"},
      {"ids equal reference", "t.csv", "id\nC\nA\nB\n", ref(false), ""},
      {"proper subset", "t.csv", "id\nA\nB\n", ref(false),
       "%s ID set does not match reference " + Path("ref.csv")},
      {"proper subset allowed", "t.csv", "id\nA\nB\n", ref(true), ""},
      {"id absent from reference", "t.csv", "id\nA\nZ\n", ref(false),
       "%s contains an ID absent from reference " + Path("ref.csv")},
      {"id absent from reference, subset allowed", "t.csv", "id\nA\nZ\n", ref(true),
       "%s contains an ID absent from reference " + Path("ref.csv")},
      {"reference with a repeated id", "t.csv", "id\nA\n", spec([&](auto& t) {
         // A is present in the reference, so the repeated key there is the only fault.
         // ReferenceColumn lets the reference name its ID column differently from the table, and
         // the error then names that column, key.
         t.IDColumn = "id";
         t.ReferencePath = Path("ref_dup.csv");
         t.ReferenceColumn = "key";
       }),
       "reference table: " + Path("ref_dup.csv") + " has an empty or duplicate key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases reuse the same few file names, so each write must replace the previous content before
    // the check runs.
    Write(c.file, c.content);
    std::string want = c.error;
    // Only the first placeholder is replaced, which is enough because no expected message holds
    // more than one; reference paths are filled in directly.
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, Path(c.file));
    EXPECT_EQ(Message(validateExecTable(Background(), Path(c.file), c.spec)), want);
  }

  std::string rows = "id\n";
  // The inclusive bound writes 1,000,001 data rows, one more than the limit. The repeated "x" does
  // not matter, because plain names no ID column and so has no uniqueness rule.
  for (int i = 0; i <= 1000000; ++i) rows += "x\n";
  Write("huge.csv", rows);
  EXPECT_EQ(Message(validateExecTable(Background(), Path("huge.csv"), plain)),
            "table validation exceeds 1000000 rows; use a scoped input table");

  Write("big.csv", "id\n1\n2\n3\n");
  // The schema names an ID column, so the read returns the set of IDs along with the row count.
  execTableRead read = readExecTable(Background(), Path("big.csv"), id);
  EXPECT_FALSE(read.err);
  EXPECT_EQ(read.rows, 3);
  EXPECT_EQ(read.ids, (std::set<std::string, std::less<>>{"1", "2", "3"}));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A cancelled read must not hand back a partial ID set that a caller could mistake for the whole
  // table.
  read = readExecTable(ctx, Path("big.csv"), id);
  EXPECT_TRUE(Is(read.err, Canceled));
  EXPECT_TRUE(read.ids.empty());
}

// Two declared paths that lead to one file must be refused within a single call, however they are
// spelled, and the refusal must leave no claim behind.
TEST_F(ExecArtifactsTest, OverlappingOutputsFailBeforeAnythingIsHeld) {
  ASSERT_FALSE(MkdirAll(Path("real/sub")));
  // The link gives real a second name, so alias/sub/a and real/sub/a are the same file under
  // different text.
  ASSERT_FALSE(Symlink(Path("real"), Path("alias")));
  struct Case {
    std::string name;
    std::vector<ExecOutput> outputs;
    std::string overlapping;
  };
  auto published = [](ExecOutput out, std::string to) {
    out.PublishPath = std::move(to);
    return out;
  };
  // The message names the path that ran into an earlier one, in its own spelling: real/a followed
  // by REAL/A reports REAL/A. Letter case is ignored in the comparison. Staging and publish paths
  // share one pool, so publishing to another output's staging path also counts.
  const Case cases[] = {
      {"publish path is the path", {published(Bytes("real/a", 1), Path("real/a"))}, Path("real/a")},
      {"two outputs, one file", {Bytes("real/a", 1), Bytes("real/./a", 1)}, Path("real/a")},
      {"through a linked folder",
       {Bytes("real/sub/a", 1), Bytes("alias/sub/a", 1)},
       Path("alias/sub/a")},
      {"other letter case", {Bytes("real/a", 1), Bytes("REAL/A", 1)}, Path("REAL/A")},
      {"publish onto another's staging path",
       {Bytes("real/b", 1), published(Bytes("real/a", 1), "real/b")},
       Path("real/b")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepareExecOutputs(Background(), home_->Path(), "bg_overlap", c.outputs);
    EXPECT_EQ(Message(got.err()),
              "expected_outputs contains overlapping staging/publish paths: " + c.overlapping);
    // Nothing was claimed: the first path is free for another call.
    ExecOutput first = c.outputs[0];
    // In the first case the publish path equals the path itself, so leaving it set would make this
    // call fail for overlap again.
    first.PublishPath.clear();
    auto again = prepareExecOutputs(Background(), home_->Path(), "other", {first});
    EXPECT_TRUE(again.ok()) << Message(again.err());
  }
}

// Follows one claim from prepare to close, with other owners and an input check trying the same
// file in between.
TEST_F(ExecArtifactsTest, OwnedOutputsAreBusyUntilReleased) {
  std::vector<ExecOutput> outputs = {Bytes("out/a.csv", 1)};
  auto task = prepareExecOutputs(Background(), home_->Path(), "bg_7", outputs);
  ASSERT_TRUE(task.ok()) << Message(task.err());

  // The free path OUT/b.csv comes before the taken OUT/A.csv, so the call fails after it has
  // passed a path it could have claimed. OUT/A.csv clashes with out/a.csv by letter case alone.
  auto second = prepareExecOutputs(Background(), home_->Path(), std::string(kForegroundExecOwner),
                                   {Bytes("OUT/b.csv", 1), Bytes("OUT/A.csv", 1)});
  EXPECT_EQ(Message(second.err()),
            "[output_busy] " + Key("out/a.csv") +
                " is still owned by task bg_7; reuse it or stop that exact task and wait for "
                "cleanup before replacing it");
  // The refused call claimed nothing, not even its free path.
  EXPECT_TRUE(prepareExecOutputs(Background(), home_->Path(), "x", {Bytes("out/b.csv", 1)}).ok());

  // The file already has the single byte the input declares, so the refusal can only come from the
  // claim of bg_7. The same input is accepted once that claim is closed.
  Write("out/a.csv", "a");
  auto input = prepareExecInputs(Background(), home_->Path(), {Bytes("out/a.csv", 1)});
  EXPECT_EQ(Message(input.err()),
            "[input_not_ready] " + Path("out/a.csv") + " is still being written by bg_7");

  (*task)->close();
  (*task)->close();  // a second release does nothing
  EXPECT_TRUE(prepareExecInputs(Background(), home_->Path(), {Bytes("out/a.csv", 1)}).ok());
  auto after = prepareExecOutputs(Background(), home_->Path(), "bg_8", outputs);
  EXPECT_TRUE(after.ok()) << Message(after.err());
}

// One contract is validated three times: cancelled, with a bad file, and with good files but an
// impossible rename. A failed validation therefore leaves the contract usable for another try.
TEST_F(ExecArtifactsTest, ValidateThenPublish) {
  ExecOutput first = Bytes("stage/a", 3);
  first.PublishPath = "final/a";
  ExecOutput second = Bytes("stage/b", 3);
  second.PublishPath = "nowhere/b";
  // Only the first target folder is created; nowhere stays missing so that the second rename must
  // fail.
  ASSERT_FALSE(MkdirAll(Path("final")));
  Write("stage/a", "abc");
  Write("stage/b", "ab");

  auto contract = prepareExecOutputs(Background(), home_->Path(), "bg_pub", {first, second});
  ASSERT_TRUE(contract.ok()) << Message(contract.err());
  // The contract exposes resolved paths, so the relative publish path has been joined to the home
  // folder.
  EXPECT_EQ((*contract)->outputs()[0].PublishPath, Path("final/a"));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is((*contract)->validate(ctx), Canceled));
  // The first output is correct by itself, but it must stay in its staging place: all outputs are
  // checked before a rename starts.
  EXPECT_EQ(Message((*contract)->validate(Background())),
            "[output_validation_failed] " + Path("stage/b") +
                " has 2 bytes, expected 3; keep this task incomplete and fix its producer or "
                "partial artifact before retrying");
  EXPECT_TRUE(Stat(Path("stage/a")).ok());  // nothing published

  // Now both files pass and the renames run in order. The first succeeds and the second fails, and
  // the first is not rolled back, so a caller can meet a partly published set. Only the start of
  // the message is compared, which leaves the reason for the failed rename open.
  Write("stage/b", "abc");
  std::string err = Message((*contract)->validate(Background()));
  EXPECT_TRUE(err.starts_with("publish validated output: rename " + Path("stage/b") + " " +
                              Path("nowhere/b") + ": "))
      << err;
  EXPECT_TRUE(Stat(Path("final/a")).ok());  // the earlier rename stays done
  EXPECT_TRUE(Stat(Path("stage/b")).ok());
}

// An input is checked when the contract is prepared and again at validate, against the digests
// recorded at the start.
TEST_F(ExecArtifactsTest, InputsArePinnedUntilTheEnd) {
  Write("in/t.csv", "id\nA\n");
  Write("in/ref.csv", "id\nA\n");
  Write("in/blob", "abc");
  ExecTable table;
  table.RequiredColumns = {"id"};
  table.IDColumn = "id";
  table.ReferencePath = "in/ref.csv";
  ExecOutput blob;
  blob.Path = "in/blob";
  blob.SHA256 = kDigestOfABC;

  auto contract = prepareExecInputs(Background(), home_->Path(), {Table("in/t.csv", table), blob});
  ASSERT_TRUE(contract.ok()) << Message(contract.err());
  // Two declarations give three entries, because the table's reference file is pinned as an input
  // of its own, directly after the table.
  ASSERT_EQ((*contract)->entries().size(), 3u);
  EXPECT_EQ((*contract)->entries()[0].SHA256, Sha256Hex("id\nA\n"));  // pinned though undeclared
  EXPECT_EQ((*contract)->entries()[1].Path, Path("in/ref.csv"));
  EXPECT_FALSE((*contract)->validate(Background()));

  // The parsed table would still pass every ID check, so only the pinned digest can reveal this
  // change.
  Write("in/ref.csv", "id\r\nA\r\n");  // the same IDs, other bytes
  EXPECT_EQ(Message((*contract)->validate(Background())),
            "[input_changed] " + Path("in/ref.csv") +
                " SHA-256 does not match the source; discard downstream results and revalidate "
                "the upstream input");

  // This contract covers the blob alone, so the changed reference file does not affect it. The new
  // content keeps the length of 3 and differs only in its digest.
  auto pinned = prepareExecInputs(Background(), home_->Path(), {blob});
  ASSERT_TRUE(pinned.ok());
  Write("in/blob", "abd");  // nobody holds it, but it changes while the command runs
  EXPECT_EQ(Message((*pinned)->validate(Background())),
            "[input_changed] " + Path("in/blob") +
                " SHA-256 does not match the source; discard downstream results and revalidate "
                "the upstream input");

  // The declared digest and the content are swapped, so the mismatch exists before the command
  // starts. Prepare reports it with a different code and advice than a change found later by
  // validate.
  blob.SHA256 = Sha256Hex("abd");
  Write("in/blob", "abc");
  EXPECT_EQ(Message(prepareExecInputs(Background(), home_->Path(), {blob}).err()),
            "[input_validation_failed] " + Path("in/blob") +
                " SHA-256 does not match the source; fix the input producer before starting the "
                "downstream task");
  EXPECT_EQ(Message(prepareExecInputs(Background(), home_->Path(), {Bytes("in/none", 0)}).err()),
            "[input_validation_failed] open " + Path("in/none") + ": no such file or directory");
  // The file has the declared 3 bytes, so the publish path is the only reason for the refusal.
  ExecOutput publishing = Bytes("in/blob", 3);
  publishing.PublishPath = "x";
  EXPECT_EQ(Message(prepareExecInputs(Background(), home_->Path(), {publishing}).err()),
            "expected_inputs cannot publish or rename files");
}

// A stub whose calls succeed with empty results. The tests need only its presence in a context,
// which marks the command as running in a sandbox.
class NoSandbox final : public SandboxWorkspace {
 public:
  Result<SandboxCommandResult> Exec(const Context&, std::string_view) override {
    return SandboxCommandResult{};
  }
  Result<std::string> ListDir(const Context&, std::string_view) override { return std::string(); }
  Result<std::string> ReadFile(const Context&, std::string_view) override { return std::string(); }
  Error Remove(const Context&, std::string_view) override { return Error(); }
  Error WriteFile(const Context&, std::string_view, std::string_view) override { return Error(); }
};

TEST_F(ExecArtifactsTest, ListLimits) {
  // An empty list succeeds with a null contract, so a caller must test the pointer as well as the
  // result before using it.
  auto none = prepareExecOutputs(Background(), home_->Path(), "x", {});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(*prepareExecInputs(Background(), home_->Path(), {}), nullptr);

  std::vector<ExecOutput> many;
  // The list has 65 entries, one over the limit. None of the files exists, so for inputs the count
  // has to be checked before a file is opened.
  for (int i = 0; i < 65; ++i) many.push_back(Bytes("f" + std::to_string(i), 0));
  EXPECT_EQ(Message(prepareExecOutputs(Background(), home_->Path(), "x", many).err()),
            "expected_outputs allows at most 64 files");
  EXPECT_EQ(Message(prepareExecInputs(Background(), home_->Path(), many).err()),
            "expected_inputs allows at most 64 files");

  // A single entry keeps the count limit out of play, leaving the sandbox as the cause of both
  // refusals.
  Context sandboxed = WithSandboxWorkspace(Background(), std::make_shared<NoSandbox>());
  EXPECT_EQ(Message(prepareExecOutputs(sandboxed, home_->Path(), "x", {many[0]}).err()),
            "expected_outputs validation requires a local computer; sandbox outputs must be "
            "validated inside the sandbox, never on the host");
  EXPECT_EQ(Message(prepareExecInputs(sandboxed, home_->Path(), {many[0]}).err()),
            "expected_inputs requires local file access; validate sandbox inputs inside their own "
            "workspace");
}

// The flag selects the input form, which offers path alone. The limit of 64 and the two delimiters
// must agree with what the prepare and resolve calls enforce, or a caller could follow the schema
// and still be refused.
TEST(ExecArtifactSchemaTest, OutputsPublishInputsDeclareOnlyPath) {
  json::Value outputs = execArtifactSchema(false);
  json::Value inputs = execArtifactSchema(true);
  EXPECT_EQ(outputs["maxItems"], 64);
  EXPECT_TRUE(outputs["items"]["properties"].contains("publish_path"));
  EXPECT_EQ(outputs["items"]["properties"]["table"]["properties"]["delimiter"]["enum"],
            json::Value::array({",", "\t"}));
  EXPECT_EQ(inputs["items"]["properties"].size(), 1u);
  EXPECT_EQ(inputs["items"]["required"], json::Value::array({"path"}));
}

// Fields missing from the JSON must stay unset: a size that defaulted to 0 would demand an empty
// file from the second entry.
TEST(ExecArtifactRecordTest, DecodesToolArguments) {
  std::vector<ExecOutput> got;
  ASSERT_FALSE(json::Unmarshal(
      R"([{"path":"a.csv","expected_bytes":0,"table":{"required_columns":["id"],"allowed_values":{"k":["x"]}}},{"path":"b"}])",
      &got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ExpectedBytes, std::optional<int64_t>(0));  // present 0 differs from absent
  EXPECT_EQ(got[0].Table->AllowedValues.at("k"), std::vector<std::string>{"x"});
  EXPECT_FALSE(got[1].ExpectedBytes.has_value());
  EXPECT_FALSE(got[1].Table.has_value());
}

}  // namespace
}  // namespace quelt::tools
