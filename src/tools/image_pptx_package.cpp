// The image-only PowerPoint package: a minimal Office Open XML presentation with one 16:9 slide
// per image, each slide one picture stretched over the whole slide.
#include <set>

#include "archive/zip_writer.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"
#include "base/time.h"
#include "textutil/xml.h"
#include "tools/image_pptx.h"

namespace quelt::tools {
namespace {

// Each XML part below opens with this declaration. It must be the very first text of a part, so
// nothing, not even a line break, may go in front of it.
constexpr std::string_view kDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
// The leading space lets this follow an element name directly. It binds the prefixes a, r and p,
// so a root element built without it has to declare the prefixes it uses, as the theme and the
// table styles do.
constexpr std::string_view kNS =
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";
// Ends in a slash because relType appends the last word. The core properties relationship belongs
// to another namespace and is spelled out in imagePPTXParts.
constexpr std::string_view kRelType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kRelsType = "application/vnd.openxmlformats-package.relationships+xml";
constexpr std::string_view kPML = "application/vnd.openxmlformats-officedocument.presentationml.";
// The root group a slide, layout or master shape tree has to begin with. It takes shape id 1, so
// shapes added to the same tree need other ids; the slide's picture uses 2.
constexpr std::string_view kGroupProps =
    R"(<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)";

// One relationship of a .rels part. The id must be unique within that part, since the XML of the
// owning part refers to its target by this id alone.
struct rel {
  std::string id, type, target;
};

// Values are inserted as they stand, so they must already be valid inside an XML attribute. The
// callers pass fixed strings, numbers and image extensions.
std::string relationships(const std::vector<rel>& rels) {
  std::string out =
      std::string(kDecl) +
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const rel& r : rels) {
    out += Sprintf(R"(<Relationship Id="%s" Type="%s" Target="%s"/>)", r.id, r.type, r.target);
  }
  return out + "</Relationships>";
}

std::string relType(std::string_view name) { return std::string(kRelType) + std::string(name); }

// Builds slide k, counted from 1. The picture is found through rId2, which imagePPTXParts ties to
// the image in the slide's own relationships part, so the two must change together. At 914400 EMU
// an inch the extent is 13.333 by 7.5 inches, the same numbers as the slide size in
// imagePPTXPresentation; that is what makes the picture cover the slide exactly.
std::string slideXML(int k) {
  return std::string(kDecl) + "<p:sld" + std::string(kNS) + ">" +
         Sprintf(R"(<p:cSld name="Slide %d"><p:spTree>)", k) + std::string(kGroupProps) +
         Sprintf(R"(<p:pic><p:nvPicPr><p:cNvPr id="2" name="Slide %d image"/>)", k) +
         R"(<p:cNvPicPr><a:picLocks noChangeAspect="1"/></p:cNvPicPr><p:nvPr/></p:nvPicPr>)"
         R"(<p:blipFill><a:blip r:embed="rId2"/><a:stretch><a:fillRect/></a:stretch></p:blipFill>)"
         R"(<p:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="12192000" cy="6858000"/></a:xfrm>)"
         R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom></p:spPr></p:pic></p:spTree></p:cSld>)"
         R"(<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)";
}

// The schema asks for at least three fill, line, effect and background fill styles, which is why
// each list below repeats simple entries.
std::string themeXML() {
  // phClr stands for the colour of the shape that applies the style, so one fill can serve all the
  // lists.
  std::string solid = R"(<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>)";
  std::string lines;
  // Widths in EMU, 12700 to the point: 0.75, 2 and 3 points.
  for (int w : {9525, 25400, 38100}) {
    lines += Sprintf(R"(<a:ln w="%d">)", w) + solid + R"(<a:prstDash val="solid"/></a:ln>)";
  }
  auto rgb = [](std::string_view name, std::string_view hex) {
    return Sprintf(R"(<a:%s><a:srgbClr val="%s"/></a:%s>)", name, hex, name);
  };
  // The colours form a fixed sequence in the schema, from dk1 to folHlink, so the rgb calls may
  // not be reordered.
  return std::string(kDecl) +
         R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Quelt">)"
         R"(<a:themeElements><a:clrScheme name="Quelt">)"
         R"(<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1>)"
         R"(<a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>)" +
         rgb("dk2", "1F2937") + rgb("lt2", "F3F4F6") + rgb("accent1", "4F46E5") +
         rgb("accent2", "0EA5E9") + rgb("accent3", "10B981") + rgb("accent4", "F59E0B") +
         rgb("accent5", "EF4444") + rgb("accent6", "8B5CF6") + rgb("hlink", "0000FF") +
         rgb("folHlink", "800080") +
         R"(</a:clrScheme><a:fontScheme name="Quelt">)"
         R"(<a:majorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>)"
         R"(<a:minorFont><a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont>)"
         R"(</a:fontScheme><a:fmtScheme name="Quelt"><a:fillStyleLst>)" +
         solid + solid + solid + "</a:fillStyleLst><a:lnStyleLst>" + lines +
         "</a:lnStyleLst><a:effectStyleLst>"
         "<a:effectStyle><a:effectLst/></a:effectStyle>"
         "<a:effectStyle><a:effectLst/></a:effectStyle>"
         "<a:effectStyle><a:effectLst/></a:effectStyle>"
         "</a:effectStyleLst><a:bgFillStyleLst>" +
         solid + solid + solid +
         "</a:bgFillStyleLst></a:fmtScheme></a:themeElements><a:objectDefaults/>"
         "<a:extraClrSchemeLst/></a:theme>";
}

// rId1 is the layout in the master's relationships part. The layout's id follows the master's own
// 2147483648 in imagePPTXPresentation: both have to be at least 2^31 and must differ from each
// other.
std::string masterXML() {
  return std::string(kDecl) + "<p:sldMaster" + std::string(kNS) + "><p:cSld><p:spTree>" +
         std::string(kGroupProps) +
         R"(</p:spTree></p:cSld><p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>)"
         R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>)"
         R"(<p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>)";
}

std::string layoutXML() {
  return std::string(kDecl) + "<p:sldLayout" + std::string(kNS) +
         R"( type="blank" preserve="1"><p:cSld name="Blank"><p:spTree>)" +
         std::string(kGroupProps) +
         R"(</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>)";
}

// n is only the figure shown in the document properties; the slides themselves are listed by the
// presentation part, so both must be given the same count.
std::string appXML(int n) {
  return std::string(kDecl) +
         R"(<Properties xmlns="http://schemas.openxmlformats.org/officeDocument/2006/extended-properties" xmlns:vt="http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes">)"
         R"(<Application>Quelt</Application><PresentationFormat>On-screen Show (16:9)</PresentationFormat>)" +
         Sprintf("<Slides>%d</Slides>", n) +
         "<Notes>0</Notes><HiddenSlides>0</HiddenSlides><MMClips>0</MMClips>"
         "<ScaleCrop>false</ScaleCrop><Company>Quelt</Company><LinksUpToDate>false</LinksUpToDate>"
         "<SharedDoc>false</SharedDoc><HyperlinksChanged>false</HyperlinksChanged>"
         "<AppVersion>1.0</AppVersion></Properties>";
}

// The content type of an image extension without its dot.
std::string mediaTypeOf(const std::vector<imagePPTXSlide>& slides, const std::string& ext) {
  // The first slide with the extension decides for all that share it, because a package declares
  // one default type per extension. The caller passes extensions taken from these same slides, so
  // it does not meet the empty answer.
  for (const imagePPTXSlide& s : slides) {
    if (imagePPTXExtension(s) == "." + ext) return s.MediaType;
  }
  return "";
}

}  // namespace

std::string imagePPTXXMLEscape(std::string_view text) { return textutil::EscapeXMLText(text); }

std::string imagePPTXExtension(const imagePPTXSlide& slide) {
  // Only the last path component is searched, so a dot in a folder name does not count:
  // "my.deck/slide-001" gives an empty string, "my.deck/slide-001.png" gives ".png".
  const std::string base = filepath::Base(slide.LocalPath);
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

std::string imagePPTXContentTypes(const std::vector<imagePPTXSlide>& slides) {
  std::string out =
      std::string(kDecl) +
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)" +
      Sprintf(R"(<Default Extension="rels" ContentType="%s"/>)", kRelsType) +
      R"(<Default Extension="xml" ContentType="application/xml"/>)";
  // A set, because an extension may be declared only once: ten PNG slides and two JPEG slides give
  // two entries.
  std::set<std::string> exts;
  for (const imagePPTXSlide& s : slides) {
    const std::string ext = imagePPTXExtension(s);
    // Content types are keyed by the bare extension, so the dot is dropped; a slide without an
    // extension adds nothing.
    if (!ext.empty()) exts.insert(ext.substr(1));
  }
  for (const std::string& ext : exts) {
    out += Sprintf(R"(<Default Extension="%s" ContentType="%s"/>)", ext, mediaTypeOf(slides, ext));
  }
  // The default for xml is just application/xml, so these parts need their own type by name. The
  // names start with a slash here, unlike the entry names in imagePPTXParts; a new kind of part
  // added there needs its line here too.
  const std::pair<std::string_view, std::string> overrides[] = {
      {"/ppt/presentation.xml", std::string(kPML) + "presentation.main+xml"},
      {"/ppt/slideMasters/slideMaster1.xml", std::string(kPML) + "slideMaster+xml"},
      {"/ppt/slideLayouts/slideLayout1.xml", std::string(kPML) + "slideLayout+xml"},
      {"/ppt/theme/theme1.xml", "application/vnd.openxmlformats-officedocument.theme+xml"},
      {"/ppt/presProps.xml", std::string(kPML) + "presProps+xml"},
      {"/ppt/viewProps.xml", std::string(kPML) + "viewProps+xml"},
      {"/ppt/tableStyles.xml", std::string(kPML) + "tableStyles+xml"},
      {"/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"},
      {"/docProps/app.xml",
       "application/vnd.openxmlformats-officedocument.extended-properties+xml"},
  };
  for (const auto& [name, type] : overrides) {
    out += Sprintf(R"(<Override PartName="%s" ContentType="%s"/>)", name, type);
  }
  for (size_t k = 1; k <= slides.size(); ++k) {
    out += Sprintf(R"(<Override PartName="/ppt/slides/slide%d.xml" ContentType="%sslide+xml"/>)", k,
                   kPML);
  }
  return out + "</Types>";
}

std::string imagePPTXPresentation(int slides) {
  std::string out = std::string(kDecl) + "<p:presentation" + std::string(kNS) +
                    R"(><p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/>)"
                    "</p:sldMasterIdLst><p:sldIdLst>";
  for (int k = 1; k <= slides; ++k) {
    // Slide ids must be 256 or higher, and rId1 is taken by the master. Three slides get ids 256,
    // 257 and 258 with rId2, rId3 and rId4; the order of this list is the order in which they are
    // shown.
    out += Sprintf(R"(<p:sldId id="%d" r:id="rId%d"/>)", 255 + k, k + 1);
  }
  return out + R"(</p:sldIdLst><p:sldSz cx="12192000" cy="6858000" type="screen16x9"/>)"
               R"(<p:notesSz cx="6858000" cy="9144000"/><p:defaultTextStyle/></p:presentation>)";
}

std::string imagePPTXPresentationRelationships(int slides) {
  // The numbering has to agree with imagePPTXPresentation. For three slides: rId1 is the master,
  // rId2 to rId4 are the slides, and rId5, rId6 and rId7 are the three property parts that follow
  // them.
  std::vector<rel> rels = {{"rId1", relType("slideMaster"), "slideMasters/slideMaster1.xml"}};
  for (int k = 1; k <= slides; ++k) {
    rels.push_back({Sprintf("rId%d", k + 1), relType("slide"), Sprintf("slides/slide%d.xml", k)});
  }
  rels.push_back({Sprintf("rId%d", slides + 2), relType("presProps"), "presProps.xml"});
  rels.push_back({Sprintf("rId%d", slides + 3), relType("viewProps"), "viewProps.xml"});
  rels.push_back({Sprintf("rId%d", slides + 4), relType("tableStyles"), "tableStyles.xml"});
  return relationships(rels);
}

std::string imagePPTXCoreProperties(const std::string& title) {
  // The Z at the end is literal text in the layout, so the time has to be converted to UTC first.
  const std::string now = Time::Now().UTC().Format("2006-01-02T15:04:05Z");
  // The title is free text, so it is escaped; a raw ampersand in it would make the part
  // unreadable.
  return std::string(kDecl) +
         R"(<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:dcmitype="http://purl.org/dc/dcmitype/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)" +
         "<dc:title>" + imagePPTXXMLEscape(title) +
         "</dc:title><dc:creator>Quelt</dc:creator><cp:lastModifiedBy>Quelt</cp:lastModifiedBy>" +
         R"(<dcterms:created xsi:type="dcterms:W3CDTF">)" + now + "</dcterms:created>" +
         R"(<dcterms:modified xsi:type="dcterms:W3CDTF">)" + now + "</dcterms:modified>" +
         "</cp:coreProperties>";
}

// Entry names have no leading slash. Targets are relative to the folder of the part that owns the
// relationships, which is why a slide reaches its image through ../media while the presentation
// names slides/ directly. Slides are numbered by their position in the list, not by their Index
// field.
std::map<std::string, std::string> imagePPTXParts(const std::string& title,
                                                  const std::vector<imagePPTXSlide>& slides) {
  const int n = static_cast<int>(slides.size());
  std::map<std::string, std::string> parts;
  parts["[Content_Types].xml"] = imagePPTXContentTypes(slides);
  // Readers start from these relationships: rId1 leads to the presentation, whose own
  // relationships lead on to the slides and the master.
  parts["_rels/.rels"] = relationships(
      {{"rId1", relType("officeDocument"), "ppt/presentation.xml"},
       {"rId2",
        "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
        "docProps/core.xml"},
       {"rId3", relType("extended-properties"), "docProps/app.xml"}});
  parts["docProps/app.xml"] = appXML(n);
  parts["docProps/core.xml"] = imagePPTXCoreProperties(title);
  parts["ppt/presentation.xml"] = imagePPTXPresentation(n);
  parts["ppt/_rels/presentation.xml.rels"] = imagePPTXPresentationRelationships(n);
  parts["ppt/presProps.xml"] = std::string(kDecl) + "<p:presentationPr" + std::string(kNS) + "/>";
  parts["ppt/viewProps.xml"] =
      std::string(kDecl) + "<p:viewPr" + std::string(kNS) +
      R"(><p:normalViewPr/><p:slideViewPr/><p:notesTextViewPr/><p:gridSpacing cx="78028800" cy="78028800"/></p:viewPr>)";
  parts["ppt/tableStyles.xml"] =
      std::string(kDecl) +
      R"(<a:tblStyleLst xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" def="{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}"/>)";
  parts["ppt/theme/theme1.xml"] = themeXML();
  parts["ppt/slideMasters/slideMaster1.xml"] = masterXML();
  parts["ppt/slideMasters/_rels/slideMaster1.xml.rels"] =
      relationships({{"rId1", relType("slideLayout"), "../slideLayouts/slideLayout1.xml"},
                     {"rId2", relType("theme"), "../theme/theme1.xml"}});
  parts["ppt/slideLayouts/slideLayout1.xml"] = layoutXML();
  parts["ppt/slideLayouts/_rels/slideLayout1.xml.rels"] =
      relationships({{"rId1", relType("slideMaster"), "../slideMasters/slideMaster1.xml"}});
  // For k = 2 and a local path ending in .jpg the image target is ../media/image2.jpg.
  // writeImagePPTX and the sandbox package build the media name separately, and a difference in
  // number or extension would break the link.
  for (int k = 1; k <= n; ++k) {
    parts[Sprintf("ppt/slides/slide%d.xml", k)] = slideXML(k);
    parts[Sprintf("ppt/slides/_rels/slide%d.xml.rels", k)] =
        relationships({{"rId1", relType("slideLayout"), "../slideLayouts/slideLayout1.xml"},
                       {"rId2", relType("image"),
                        Sprintf("../media/image%d%s", k, imagePPTXExtension(slides[k - 1]))}});
  }
  return parts;
}

// Merges the names of the XML parts and the images and writes the zip in one sorted pass. The
// first error ends the pass; what was written until then stays at path for the caller to deal
// with.
Error writeImagePPTX(const std::string& path, const std::string& title,
                     const std::vector<imagePPTXSlide>& slides) {
  quelt::Result<File> file = File::Create(path);
  if (!file.ok()) return file.err();
  // The pieces go out in blocks, not one write per deflate chunk.
  std::string pending;
  auto flush = [&file, &pending]() -> Error {
    Error err = file->Write(pending);
    pending.clear();
    return err;
  };
  // The zip writer hands its output over in pieces. They gather until there is 1 MiB or more, so
  // pending can pass that mark by one piece, and the rest waits for the flush after Close.
  archive::ZipWriter zip([&](std::string_view data) -> Error {
    pending.append(data);
    return pending.size() >= (1 << 20) ? flush() : Error();
  });
  std::map<std::string, std::string> entries = imagePPTXParts(title, slides);
  // Image entries are read whole only while written, one at a time.
  std::map<std::string, std::string> media;
  for (size_t k = 1; k <= slides.size(); ++k) {
    media[Sprintf("ppt/media/image%d%s", k, imagePPTXExtension(slides[k - 1]))] =
        slides[k - 1].zipPath;
  }
  // Sorting puts the content types first, as "[" comes before "_" and the lower-case letters. It
  // also puts image10 before image2, which is harmless because the presentation part sets the
  // slide order.
  std::set<std::string> names;
  for (const auto& [name, data] : entries) names.insert(name);
  for (const auto& [name, source] : media) names.insert(name);
  // A fixed time keeps the clock out of the zip headers; docProps/core.xml still carries the
  // current time.
  const Time stamp = Date(2000, Month::kJanuary, 1, 0, 0, 0, 0, Location::UTC());
  Error err;
  for (const std::string& name : names) {
    if ((err = zip.Create(archive::ZipFileHeader{name, stamp, 0}))) break;
    if (auto it = entries.find(name); it != entries.end()) {
      if ((err = zip.Write(it->second))) break;
      continue;
    }
    // A name that is not in entries came from media, so this lookup finds its staging path.
    quelt::Result<std::string> data = ReadFile(media[name]);
    if (!data.ok()) {
      err = data.err();
      break;
    }
    if ((err = zip.Write(*data))) break;
  }
  // Close writes the zip's central directory through the same buffer, so it has to come before the
  // last flush, and that flush before the file is closed. After an error both are skipped.
  if (!err) err = zip.Close();
  if (!err) err = flush();
  // The file is closed on success and failure alike; its own error is reported only when nothing
  // failed earlier.
  Error close_err = file->Close();
  return err ? err : close_err;
}

}  // namespace quelt::tools
