// The text of large office files for read_file, beside the floor of the same work: inflating the
// XML parts and walking them with a bare libxml2 reader loop. A 64 MiB DOCX whose
// word/document.xml is just under 16 MiB, and a PPTX of 2,000 slides (16 MiB of slide XML).
// Then zip bombs: an entry declared at 1 KiB that inflates to 4 GiB, read through the bounded
// entry reader with a 16 MiB limit, beside zlib inflating 16 MiB of the same stream. Reports the
// growth of the peak resident memory (peak_rss_growth_kib).
#include <benchmark/benchmark.h>
#include <libxml/xmlreader.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/zip.h"
#include "base/context.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "tools/file_docx.h"
#include "tools/file_pptx.h"
#include "tools/registry.h"

namespace quelt::tools {
namespace {

// Finds the line that starts with field and a colon, skips both, and lets stoll pass over the
// padding and stop at the unit, so "VmRSS:   20480 kB" gives 20480. An unreadable status file
// reads as empty text and gives 0, as does a missing field.
int64_t statusKiB(const std::string& field) {
  const std::string status = ReadFile("/proc/self/status").value_or("");
  const size_t at = status.find(field + ":");
  if (at == std::string::npos) return 0;
  return std::stoll(status.substr(at + field.size() + 1));
}

// Writing 5 to clear_refs makes Linux set VmHWM back to the present resident size. If the file
// can't be opened, the old peak stays and later growth figures include it.
void resetPeak() {
  if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// The directory is made on the first call and shared by the generated archives and the registries.
const std::string& workDir() {
  static const std::string dir = *MkdirTemp("", "office-text-bench-*");
  return dir;
}

// Made by Debian's Python once per process.
const std::string& docx() {
  // The static initializer runs the script on the first call only. Callers fetch the path before
  // their timed loop, so making the archive is never measured.
  static const std::string path = [] {
    const std::string p = workDir() + "/big.docx";
    // A paragraph is 79 bytes, so n is (16777216 - 400) // 79 = 212364. The 400 bytes held back
    // leave room for the XML wrapper and keep the part under 16 MiB. The image is random, so it
    // can't shrink, and its bare ZipInfo has it stored rather than deflated.
    Command py({"/usr/bin/python3", "-c",
                "import os, sys, zipfile\n"
                "W = 'http://schemas.openxmlformats.org/wordprocessingml/2006/main'\n"
                "para = '<w:p><w:r><w:t>Alpha beta gamma delta epsilon zeta eta theta.</w:t>"
                "</w:r></w:p>'\n"
                "n = (16 * 1024 * 1024 - 400) // len(para)\n"
                "body = '<?xml version=\"1.0\"?><w:document xmlns:w=\"' + W + '\"><w:body>' + "
                "para * n + '</w:body></w:document>'\n"
                "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                "z.writestr('[Content_Types].xml', '<Types/>')\n"
                "z.writestr('word/document.xml', body)\n"
                "z.writestr(zipfile.ZipInfo('word/media/image1.bin'), os.urandom(48 << 20))\n"
                "z.close()\n",
                p});
    (void)py.CombinedOutput(Background());
    return p;
  }();
  return path;
}

const std::string& pptx() {
  static const std::string path = [] {
    const std::string p = workDir() + "/big.pptx";
    // Slides are reached through two lists that must agree: for i = 0 the presentation names id
    // 256 and rId1, and the relationships map rId1 to slides/slide1.xml. Ids start at 256, the
    // lowest the format allows. Every slide has the same 110 paragraphs.
    Command py({"/usr/bin/python3", "-c",
                "import sys, zipfile\n"
                "P = 'http://schemas.openxmlformats.org/presentationml/2006/main'\n"
                "A = 'http://schemas.openxmlformats.org/drawingml/2006/main'\n"
                "run = '<a:p><a:r><a:t>Slide words alpha beta gamma delta.</a:t></a:r></a:p>'\n"
                "slide = '<?xml version=\"1.0\"?><p:sld xmlns:p=\"' + P + '\" xmlns:a=\"' + A + "
                "'\"><p:cSld><p:spTree><p:sp><p:txBody>' + run * 110 + "
                "'</p:txBody></p:sp></p:spTree></p:cSld></p:sld>'\n"
                "ids = ''.join('<p:sldId id=\"%d\" r:id=\"rId%d\"/>' % (256 + i, i + 1) "
                "for i in range(2000))\n"
                "rels = ''.join('<Relationship Id=\"rId%d\" Type=\"http://schemas.openxmlformats."
                "org/officeDocument/2006/relationships/slide\" Target=\"slides/slide%d.xml\"/>' "
                "% (i + 1, i + 1) for i in range(2000))\n"
                "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                "z.writestr('[Content_Types].xml', '<Types/>')\n"
                "z.writestr('ppt/presentation.xml', '<?xml version=\"1.0\"?><p:presentation "
                "xmlns:p=\"' + P + '\" xmlns:r=\"http://schemas.openxmlformats.org/"
                "officeDocument/2006/relationships\"><p:sldIdLst>' + ids + "
                "'</p:sldIdLst></p:presentation>')\n"
                "z.writestr('ppt/_rels/presentation.xml.rels', '<?xml version=\"1.0\"?>"
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                "relationships\">' + rels + '</Relationships>')\n"
                "for i in range(2000):\n"
                "    z.writestr('ppt/slides/slide%d.xml' % (i + 1), slide)\n"
                "z.close()\n",
                p});
    (void)py.CombinedOutput(Background());
    return p;
  }();
  return path;
}

// Inflates the entries whose names pass keep and walks each with xmlTextReaderRead.
void bareWalk(const std::string& path, bool (*keep)(const std::string&)) {
  // src points at f and zip reads through src, so the three must be declared in this order to be
  // destroyed in reverse.
  File f = *File::Open(path);
  archive::FileRandomAccess src(&f, f.Stat()->size);
  std::unique_ptr<archive::ZipReader> zip = std::move(*archive::ZipReader::Open(&src));
  for (const archive::ZipEntry& e : zip->Entries()) {
    // Skipping by name before ReadEntry keeps unwanted entries, such as the 48 MiB image, out of
    // both the time and the memory.
    if (!keep(e.name)) continue;
    std::string xml = *zip->ReadEntry(e, 64 << 20);
    // The reader works over xml's bytes, so it is freed before xml goes out of scope. The 64 MiB
    // limit above also keeps the size within int.
    xmlTextReaderPtr r = xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr,
                                            nullptr, XML_PARSE_NONET);
    // Read returns 1 per node, 0 at the end and -1 on a parse error, so malformed XML ends the
    // walk as well.
    int nodes = 0;
    while (xmlTextReaderRead(r) == 1) ++nodes;
    xmlFreeTextReader(r);
    benchmark::DoNotOptimize(nodes);
  }
}

// Runs body once per iteration and reports how far the peak rose above the resident size at the
// start. Whatever the caller built beforehand is already in that baseline. The reset keeps an
// earlier benchmark's peak out, and the figure is the highest point over all iterations, not a
// sum: 20000 KiB before and a peak of 36384 give 16384.
template <class F>
void measured(benchmark::State& state, F body) {
  const int64_t before = statusKiB("VmRSS");
  resetPeak();
  for (auto _ : state) body();
  state.counters["peak_rss_growth_kib"] = static_cast<double>(statusKiB("VmHWM") - before);
}

void BM_DOCXText(benchmark::State& state) {
  const std::string& path = docx();
  std::shared_ptr<Registry> registry = NewRegistry("", workDir(), {WithoutHostPersistence()});
  measured(state, [&] {
    quelt::Result<std::string> page = readDOCXFile(Background(), *registry, path, 1, 2000);
    if (!page.ok()) state.SkipWithError(page.err().Message().c_str());
    benchmark::DoNotOptimize(page);
  });
}
BENCHMARK(BM_DOCXText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DOCXBareWalk(benchmark::State& state) {
  const std::string& path = docx();
  // bareWalk takes a plain function pointer, so the filter must stay a lambda without captures.
  measured(state,
           [&] { bareWalk(path, [](const std::string& n) { return n == "word/document.xml"; }); });
}
BENCHMARK(BM_DOCXBareWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PPTXText(benchmark::State& state) {
  const std::string& path = pptx();
  std::shared_ptr<Registry> registry = NewRegistry("", workDir(), {WithoutHostPersistence()});
  measured(state, [&] {
    quelt::Result<std::string> page = readPPTXFile(Background(), *registry, path, 1, 2000);
    if (!page.ok()) state.SkipWithError(page.err().Message().c_str());
    benchmark::DoNotOptimize(page);
  });
}
BENCHMARK(BM_PPTXText)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PPTXBareWalk(benchmark::State& state) {
  const std::string& path = pptx();
  measured(state, [&] {
    // The prefix matches slide1.xml to slide2000.xml but neither presentation.xml nor its
    // relationships.
    bareWalk(path, [](const std::string& n) { return n.starts_with("ppt/slides/slide"); });
  });
}
BENCHMARK(BM_PPTXBareWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

// A zip of one entry declared at 1 KiB that inflates to 4 GiB of zeros (the stream is made by
// deflating zeros once; its repeated blocks make it small).
const std::string& bomb() {
  static const std::string path = [] {
    const std::string p = workDir() + "/bomb.zip";
    // Compresses 256 chunks of 16 MiB, 4 GiB in all, as raw deflate (window bits -15), the form
    // zip entries hold. The headers are packed by hand so that both the local and the central one
    // can declare 1024 bytes.
    Command py({"/usr/bin/python3", "-c",
                "import struct, sys, zlib\n"
                "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
                "chunk = bytes(1 << 24)\n"
                "data = b''.join(c.compress(chunk) for _ in range(256)) + c.flush()\n"
                "name = b'word/document.xml'\n"
                "local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0, 0, len(data), "
                "1024, len(name), 0) + name\n"
                "central = struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0, 0, "
                "len(data), 1024, len(name), 0, 0, 0, 0, 0, 0) + name\n"
                "end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, len(central), "
                "len(local) + len(data), 0)\n"
                "open(sys.argv[1], 'wb').write(local + data + central + end)\n",
                p});
    (void)py.CombinedOutput(Background());
    return p;
  }();
  return path;
}

// Shared by both bomb benchmarks, so they are held to the same amount of output.
constexpr int64_t kPartLimit = 16 << 20;

void BM_ZipBombRefused(benchmark::State& state) {
  const std::string& path = bomb();
  File f = *File::Open(path);
  archive::FileRandomAccess src(&f, f.Stat()->size);
  std::unique_ptr<archive::ZipReader> zip = std::move(*archive::ZipReader::Open(&src));
  int64_t got = 0;
  measured(state, [&] {
    quelt::Result<std::string> data = zip->ReadEntry(zip->Entries().front(), kPartLimit);
    // -1 marks a refused read, so bytes_read tells a refusal from a short result. The last
    // iteration's value is the one reported.
    got = data.ok() ? static_cast<int64_t>(data->size()) : -1;
  });
  state.counters["bytes_read"] = static_cast<double>(got);
}
BENCHMARK(BM_ZipBombRefused)->Unit(benchmark::kMillisecond);

void BM_ZlibInflateLimit(benchmark::State& state) {
  const std::string data = *ReadFile(bomb());
  // One byte over the limit is the least output that shows a stream exceeds it. The buffer is
  // allocated once, outside the timing.
  std::string out(static_cast<size_t>(kPartLimit) + 1, '\0');
  for (auto _ : state) {
    // Zeroed fields select zlib's default allocator, and negative window bits expect raw deflate
    // without a zlib header.
    z_stream z{};
    inflateInit2(&z, -MAX_WBITS);
    // The stream starts after the 30-byte local header and the 17-byte name "word/document.xml",
    // hence 47 below. The input also covers the central directory, but the output fills long
    // before inflate gets there.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()) + 30 + 17);
    z.avail_in = static_cast<uInt>(data.size() - 47);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    benchmark::DoNotOptimize(z.total_out);
    inflateEnd(&z);
  }
}
BENCHMARK(BM_ZlibInflateLimit)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quelt::tools

// Archives are made on first use, so a run filtered to some benchmarks builds only the ones those
// need.
BENCHMARK_MAIN();
