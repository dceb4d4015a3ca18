// The office and deck tools. convert_document_to_pdf: our own share of a call (staging copy of a
// 10 MiB document, PDF check, rename) with the converter replaced by a rename of a finished PDF,
// and one real LibreOffice conversion. assemble_image_pptx: 60 incompressible 1 MiB PNG slides
// fetched from loopback, end to end and the package write alone, beside zlib deflating the same
// 60 MiB at the writer's level; a repeated call answered from the manifest with a review batch
// of 8 pages, beside hashing and base64-encoding the 8 MiB it attaches.
#include <benchmark/benchmark.h>
#include <stb_image_write.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "testutil/http_test_server.h"
#include "tools/context_values.h"
#include "tools/document_converter.h"
#include "tools/image_pptx.h"
#include "tools/registry.h"
#include "tools/tool_arguments.h"

namespace quelt::tools {
namespace {

constexpr std::string_view kPDF = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
constexpr int kSlides = 60;

// Write callback for stb: context is the string that collects the PNG, and data is appended so
// that several calls would still join up in order.
void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

// A PNG of random pixels, just over 1 MiB, that Deflate cannot shrink.
std::string noisePNG(unsigned seed) {
  // The seed alone decides the pixels, so a slide has the same content in each run and different
  // seeds give different slides.
  std::mt19937 rng(seed);
  // 512 x 512 pixels with 4 bytes each are exactly 1048576 bytes before the PNG framing is added.
  const int w = 512, h = 512;
  std::vector<unsigned char> rgba(static_cast<size_t>(w * h * 4));
  for (unsigned char& c : rgba) c = static_cast<unsigned char>(rng());
  std::string out;
  stbi_write_png_to_func(append, &out, w, h, 4, rgba.data(), w * 4);
  return out;
}

// Made on the first call and kept until the program ends, so references to the slides stay valid.
// A benchmark that must not time the making has to call this before its loop.
const std::vector<std::string>& slides() {
  static const std::vector<std::string> s = [] {
    std::vector<std::string> v;
    for (int i = 0; i < kSlides; ++i) v.push_back(noisePNG(static_cast<unsigned>(i) + 1));
    return v;
  }();
  return s;
}

// One server for the whole run, started on first use. Setting up its routes also makes the slides
// if nobody has asked for them yet.
testutil::HTTPTestServer& slideServer() {
  static std::unique_ptr<testutil::HTTPTestServer> server = [] {
    std::unique_ptr<testutil::HTTPTestServer> s = std::move(*testutil::NewHTTPTestServer());
    for (int i = 0; i < kSlides; ++i) {
      s->Handle("GET", Sprintf("/slide-%d.png", i),
                testutil::ResponseScript(200).Body(slides()[i]));
    }
    return s;
  }();
  return *server;
}

// review is spliced in as raw JSON just before the closing brace, so it must be empty or begin
// with a comma, as in ,"review_pages":[1,2].
std::string deckArgs(const std::string& review) {
  std::string refs;
  for (int i = 0; i < kSlides; ++i) {
    refs += Sprintf("%s\"%s/slide-%d.png\"", i > 0 ? "," : "", slideServer().URL(), i);
  }
  return R"({"img_urls":[)" + refs + R"(],"title":"Bench deck")" + review + "}";
}

void BM_ConvertOwnShare(benchmark::State& state) {
  const std::string ws = *MkdirTemp("", "office-bench-*");
  const std::string source = ws + "/big.docx";
  // Filler is enough for a 10 MiB document, because the replaced run step below never opens its
  // input.
  WriteFile(source, std::string(10 << 20, 'd')).IgnoreError();
  WriteFile(ws + "/made.pdf", kPDF).IgnoreError();
  documentConverter converter;
  converter.backends = defaultOfficeBackends();
  // The converter's work is done beforehand; what is left is the rename into place.
  converter.run = [&ws](const Context&, const std::string&, const std::string&,
                        const std::string& output) { return Rename(ws + "/made.pdf", output); };
  for (auto _ : state) {
    documentConverter::Outcome out = converter.convert(Background(), ws, source, ".docx");
    if (out.err) state.SkipWithError(out.err.Message().c_str());
    state.PauseTiming();
    // Puts the PDF back where the next iteration's run step expects it. This has to come before
    // the removal below, which would delete it. The removal in turn relies on the output lying in
    // a directory of its own, not directly in the workspace with big.docx.
    Rename(out.path, ws + "/made.pdf").IgnoreError();
    RemoveAll(filepath::Dir(out.path)).IgnoreError();
    state.ResumeTiming();
  }
  RemoveAll(ws).IgnoreError();
}
BENCHMARK(BM_ConvertOwnShare)->Unit(benchmark::kMillisecond);

void BM_LibreOfficeConversion(benchmark::State& state) {
  if (!LookPath("soffice").ok()) return state.SkipWithError("LibreOffice is not installed");
  const std::string dir = *MkdirTemp("", "office-bench-*");
  WriteFile(dir + "/doc.html", "<html><body><h1>Bench</h1><p>Words.</p></body></html>")
      .IgnoreError();
  // Makes the input with LibreOffice itself, outside the timing: doc.html becomes doc.docx in the
  // same directory. The profile is kept there too, apart from the user's own. If this step fails,
  // the tool call in the loop reports the missing document.
  Command made({"soffice", "-env:UserInstallation=file://" + dir + "/profile", "--headless",
                "--convert-to", "docx:MS Word 2007 XML", "--outdir", dir, dir + "/doc.html"});
  (void)made.CombinedOutput(Background());
  std::shared_ptr<Registry> registry = NewRegistry("", dir, {WithoutHostPersistence()});
  // The session workspace is the directory with doc.docx, so the tool can be given the bare file
  // name.
  const Context ctx = WithSessionWorkspace(Background(), dir);
  for (auto _ : state) {
    TextResult r = registry->Execute(ctx, "convert_document_to_pdf", R"({"path":"doc.docx"})");
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
  RemoveAll(dir).IgnoreError();
}
BENCHMARK(BM_LibreOfficeConversion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DeflateSlides(benchmark::State& state) {
  slides();  // made before the clock runs
  for (auto _ : state) {
    uint64_t total = 0;
    for (const std::string& s : slides()) {
      z_stream z{};
      // Negative window bits select raw Deflate with no zlib header or checksum, the form that ZIP
      // entries hold.
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      // Asked after the init, since the bound depends on the stream's settings. A buffer of this
      // size lets the single Z_FINISH call below complete.
      std::string out(deflateBound(&z, s.size()), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
      z.avail_in = static_cast<uInt>(s.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_FINISH);
      // Has to be read before deflateEnd ends the stream.
      total += z.total_out;
      deflateEnd(&z);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_DeflateSlides)->Unit(benchmark::kMillisecond);

void BM_WriteDeckPackage(benchmark::State& state) {
  const std::string dir = *MkdirTemp("", "office-bench-*");
  std::vector<imagePPTXSlide> records;
  for (int i = 0; i < kSlides; ++i) {
    imagePPTXSlide s;
    // Index and the name in LocalPath count from 1, while the files on disk count from 0: the
    // first slide is Index 1, slide-001.png, stored as 0.png.
    s.Index = i + 1;
    s.LocalPath = Sprintf("%s/slides/slide-%03d.png", dir, i + 1);
    s.MediaType = "image/png";
    s.zipPath = Sprintf("%s/%d.png", dir, i);
    // zipPath is the one file made for a slide; nothing is created at LocalPath. The writing is
    // done before the loop, so only the package is timed.
    WriteFile(s.zipPath, slides()[i]).IgnoreError();
    records.push_back(s);
  }
  for (auto _ : state) {
    if (Error err = writeImagePPTX(dir + "/deck.pptx", "Bench deck", records)) {
      state.SkipWithError(err.Message().c_str());
    }
  }
  RemoveAll(dir).IgnoreError();
}
BENCHMARK(BM_WriteDeckPackage)->Unit(benchmark::kMillisecond);

void BM_AssembleDeck(benchmark::State& state) {
  const std::string args = deckArgs("");  // the slides and their server are made here
  for (auto _ : state) {
    state.PauseTiming();
    // A new workspace each time, so no manifest from an earlier round can answer the call and the
    // slides are fetched again. Making and removing it stays off the clock.
    const std::string ws = *MkdirTemp("", "office-bench-*");
    state.ResumeTiming();
    TypedResult r = imagePPTXHandler(WithSessionWorkspace(Background(), ws), ToolArguments(args));
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    state.PauseTiming();
    RemoveAll(ws).IgnoreError();
    state.ResumeTiming();
  }
}
// Measured in wall time, because waiting for the loopback fetches and work on other threads would
// not show in this thread's CPU time.
BENCHMARK(BM_AssembleDeck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedDeckReview(benchmark::State& state) {
  const std::string ws = *MkdirTemp("", "office-bench-*");
  const Context ctx = WithSessionWorkspace(Background(), ws);
  const std::string args = deckArgs(R"(,"review_pages":[1,2,3,4,5,6,7,8])");
  // The first call builds the deck and its manifest untimed. The loop then repeats the same
  // arguments in the same workspace, which is what lets the manifest answer; a changed title or
  // slide list would make it a different request.
  imagePPTXHandler(ctx, ToolArguments(args)).err.IgnoreError();
  for (auto _ : state) {
    TypedResult r = imagePPTXHandler(ctx, ToolArguments(args));
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r.result.ContentParts.size());
  }
  RemoveAll(ws).IgnoreError();
}
BENCHMARK(BM_CachedDeckReview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HashAndBase64EightSlides(benchmark::State& state) {
  // Makes the slides before the clock starts.
  slides();
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < 8; ++i) {
      // The lengths are added up and handed to DoNotOptimize so that neither the hash nor the
      // encoding can be dropped as unused.
      n += Sha256Hex(slides()[i]).size();
      n += base64::StdEncoding.EncodeToString(slides()[i]).size();
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_HashAndBase64EightSlides)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::tools

BENCHMARK_MAIN();
