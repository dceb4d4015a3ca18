// review_docx validating a copy with 200 comments (the item limit) against its original, both
// 20 MiB packages, with 200 items quoting 50 evidence files: the reading of the two packages and
// the evidence files, the checks after it, and the whole call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "tools/docx_review.h"
#include "tools/docx_review_checks.h"
#include "tools/docx_review_package.h"
#include "tools/registry.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {
namespace {

// Both packages, the items and the expected counts in the benchmarks follow these two numbers.
// With 200 comments over 50 files, each evidence file backs four items.
constexpr int kComments = 200;
constexpr int kEvidence = 50;

// A Word package with one commented paragraph per comment and a stored 20 MiB media part of
// random bytes, written by Python's zipfile.
constexpr const char* kMakeDOCX = R"(
import os, sys, zipfile
path, n = sys.argv[1], int(sys.argv[2])
W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'
body = ''.join('<w:p><w:commentRangeStart w:id="%d"/><w:r><w:t>Passage %d says the cost was %d.</w:t></w:r><w:commentRangeEnd w:id="%d"/><w:r><w:commentReference w:id="%d"/></w:r></w:p>' % (i, i, i, i, i) for i in range(n))
comments = ''.join('<w:comment w:id="%d" w:author="r"><w:p><w:r><w:t>The cost was %d.</w:t></w:r></w:p></w:comment>' % (i, i + 1) for i in range(n))
with zipfile.ZipFile(path, 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('[Content_Types].xml', '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="doc"/><Override PartName="/word/comments.xml" ContentType="comments"/></Types>')
    z.writestr('word/_rels/document.xml.rels', '<Relationships xmlns="urn:rels"><Relationship Id="rId1" Type="styles" Target="styles.xml"/><Relationship Id="rId9" Type="x" Target="comments.xml"/></Relationships>')
    z.writestr('word/styles.xml', '<styles/>')
    z.writestr('word/settings.xml', '<settings/>')
    z.writestr('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (W, body))
    z.writestr('word/comments.xml', '<w:comments xmlns:w="%s">%s</w:comments>' % (W, comments))
    z.writestr(zipfile.ZipInfo('word/media/blob.bin'), os.urandom(20 << 20), zipfile.ZIP_STORED)
)";

// What the three benchmarks share: the temporary folder with the files, the registry opened on it,
// and the same 200 items twice, as structs for the direct checks and inside the JSON arguments for
// the handler.
struct reviewInputs {
  std::string dir;
  std::shared_ptr<Registry> registry;
  std::string arguments;
  std::vector<docxReviewItem> items;
};

// Built on the first call and kept for the process, because the library may run a benchmark
// function several times while it settles on an iteration count. The object is never deleted, so
// the exit handler can still read its folder name.
reviewInputs& inputs() {
  static reviewInputs* in = [] {
    auto* r = new reviewInputs;
    r->dir = *MkdirTemp("", "docx-review-bench-*");
    MkdirAll(r->dir + "/sys").IgnoreError();
    Command make(
        {"/usr/bin/python3", "-c", kMakeDOCX, r->dir + "/copy.docx", std::to_string(kComments)});
    (void)make.CombinedOutput(Background());
    // A byte copy, not a second run of the script: the media part is random, so a second package
    // would differ from the first and the preservation check would have something to report.
    WriteFile(r->dir + "/original.docx", *ReadFile(r->dir + "/copy.docx")).IgnoreError();
    for (int e = 0; e < kEvidence; ++e) {
      std::string text;
      for (int i = e; i < kComments; i += kEvidence)
        text += Sprintf("Ledger line %d: %d.\n", i, i + 1);
      WriteFile(Sprintf("%s/evidence-%02d.txt", r->dir, e), text).IgnoreError();
    }
    // The one checklist point is answered by the disposition with index 1, which is written both
    // in the arguments below and in BM_ReviewChecks. Keep the three in step.
    WriteFile(r->dir + "/review.md", "# Review\n## Points\nCheck every cost.\n").IgnoreError();
    r->registry = NewRegistry(r->dir + "/sys", r->dir, {WithoutHostPersistence()});
    for (int i = 0; i < kComments; ++i) {
      docxReviewItem item;
      item.CommentID = std::to_string(i);
      item.SourceQuote = Sprintf("Passage %d says the cost was %d.", i, i);
      item.Replacement = Sprintf("The cost was %d.", i + 1);
      item.Status = "supported";
      item.Reason = "the ledger";
      item.Evidence = {
          {Sprintf("evidence-%02d.txt", i % kEvidence), Sprintf("Ledger line %d: %d.", i, i + 1)}};
      r->items.push_back(std::move(item));
    }
    // File names are relative to the folder given to the registry. The items are marshalled from
    // the same vector that the direct checks use, so both benchmarks validate equal input.
    r->arguments = Sprintf(
        R"({"path":"copy.docx","original_path":"original.docx","checklist_path":"review.md",)"
        R"("items":%s,"checklist":[{"index":1,"status":"supported","comment_ids":["0"],)"
        R"("reason":"mapped"}]})",
        *json::Marshal(r->items));
    // The inputs (two 20 MiB packages) go when the benchmark ends.
    std::atexit(+[] { RemoveAll(inputs().dir).IgnoreError(); });
    return r;
  }();
  return *in;
}

// Reading: both packages parsed and every evidence file read.
void BM_ReviewReading(benchmark::State& state) {
  // Called before the loop, so that making the packages is not timed.
  reviewInputs& in = inputs();
  for (auto _ : state) {
    for (const char* name : {"/copy.docx", "/original.docx"}) {
      // The file read is timed along with the parse. The comment count also shows that the script
      // really produced the package, since its result is dropped in inputs().
      quelt::Result<reviewDOCX> view = parseReviewDOCX(Background(), *ReadFile(in.dir + name));
      if (!view.ok() || view->Comments.size() != kComments) return state.SkipWithError("parse");
      benchmark::DoNotOptimize(view->Parts.size());
    }
    for (int e = 0; e < kEvidence; ++e) {
      benchmark::DoNotOptimize(ReadFile(Sprintf("%s/evidence-%02d.txt", in.dir, e))->size());
    }
  }
}
BENCHMARK(BM_ReviewReading)->Unit(benchmark::kMillisecond);

// The checks after reading: preservation, the 200 dispositions with their evidence quotes (the
// evidence files are read inside, as the tool does) and the checklist.
void BM_ReviewChecks(benchmark::State& state) {
  reviewInputs& in = inputs();
  // Parsed once outside the loop, which leaves the package reading out of this figure.
  const reviewDOCX copy = *parseReviewDOCX(Background(), *ReadFile(in.dir + "/copy.docx"));
  const reviewDOCX original = *parseReviewDOCX(Background(), *ReadFile(in.dir + "/original.docx"));
  const std::vector<std::string> blocks = reviewChecklistBlocks(*ReadFile(in.dir + "/review.md"));
  const std::vector<reviewChecklistDisposition> dispositions = {{1, "supported", {"0"}, "mapped"}};
  for (auto _ : state) {
    std::vector<std::string> issues = compareReviewParts(original, copy);
    // Fresh in each iteration, so the count tested below comes from this pass alone.
    std::map<std::string, std::string> digests;
    std::vector<std::string> more = validateReviewItems(Background(), *in.registry, "copy.docx",
                                                        copy, original, in.items, &digests);
    issues.insert(issues.end(), more.begin(), more.end());
    more = validateReviewChecklist(blocks, dispositions, in.items);
    issues.insert(issues.end(), more.begin(), more.end());
    // Any issue ends the run, so the figure covers only passes where everything validates. The 200
    // items cite 50 different files, hence 50 digests; with no issue but another count, the error
    // reads "evidence".
    if (!issues.empty() || digests.size() != kEvidence) {
      return state.SkipWithError(issues.empty() ? "evidence" : issues.front().c_str());
    }
  }
}
BENCHMARK(BM_ReviewChecks)->Unit(benchmark::kMillisecond);

// The whole validating call, through the tool's handler.
void BM_ReviewValidatingCall(benchmark::State& state) {
  reviewInputs& in = inputs();
  // Built once outside the loop. It carries only file names and items, so the handler has to load
  // the packages again in every iteration.
  const ToolArguments args(in.arguments);
  for (auto _ : state) {
    TextResult res = docxReviewHandler(Background(), *in.registry, args);
    // A call can return without an error and still not validate, so the answer text is checked
    // too.
    if (res.err || res.text.find(R"("validated":true)") == std::string::npos) {
      return state.SkipWithError(res.err ? res.err.Message().c_str() : "not validated");
    }
  }
}
BENCHMARK(BM_ReviewValidatingCall)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
