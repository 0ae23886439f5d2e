// The fixed parts of the workbook package.
#include "platform/xlsx/package_parts.hpp"

#include "platform/xlsx/zip_writer.hpp"

#include <string>

namespace selatan::xlsx {

namespace {

// Builds the parts of the package that do not depend on the cells, as XML strings, and adds them
// to the archive. The parts refer to each other by name and id: content_types gives the type of
// each part by its path, package_relationships leads to the workbook, and workbook_relationships
// leads from there to the sheet, styles and shared strings. Only the core properties vary, with
// the creation time. A path or id changed in one function must be changed in the others that
// mention it.
constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Prefix of the relationship types for office parts, and the namespace of the r:id attribute. The
// next constant differs only in its "package" segment; it is the namespace of the .rels files
// themselves and the prefix of the core properties type.
constexpr const char* relationship_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* package_relationship_ns = "http://schemas.openxmlformats.org/package/2006/relationships";

// An XML declaration is valid only at the very start of a document, so body must not bring its
// own.
std::string part(std::string body) { return declaration + body; }

// An Override, matched by full path, takes precedence over a Default, matched by extension. The
// .rels parts rely on their Default; every other part is listed by name, as plain application/xml
// would not tell a reader what it holds.
std::string content_types() {
  const std::string ct = "application/vnd.openxmlformats-";
  return part(
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"" + ct + "package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/docProps/app.xml\" ContentType=\"" + ct + "officedocument.extended-properties+xml\"/>"
      "<Override PartName=\"/docProps/core.xml\" ContentType=\"" + ct + "package.core-properties+xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" ContentType=\"" + ct + "officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"" + ct +
      "officedocument.spreadsheetml.worksheet+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" ContentType=\"" + ct + "officedocument.spreadsheetml.styles+xml\"/>"
      "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"" + ct +
      "officedocument.spreadsheetml.sharedStrings+xml\"/>"
      "</Types>");
}

// The arguments go into the attributes unescaped, so they must not contain quotes, & or <.
std::string relationship(const char* id, const std::string& type, const char* target) {
  return std::string("<Relationship Id=\"") + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
}

// These targets are resolved from the package root, hence "xl/workbook.xml" with its folder.
std::string package_relationships() {
  return part(std::string("<Relationships xmlns=\"") + package_relationship_ns + "\">" +
              relationship("rId1", std::string(relationship_ns) + "/officeDocument", "xl/workbook.xml") +
              relationship("rId2", std::string(package_relationship_ns) + "/metadata/core-properties",
                           "docProps/core.xml") +
              relationship("rId3", std::string(relationship_ns) + "/extended-properties", "docProps/app.xml") +
              "</Relationships>");
}

// These targets are resolved from the folder of the workbook, so "styles.xml" means xl/styles.xml.
// Ids need to be unique only within one .rels part, which is why rId1 can appear in both.
std::string workbook_relationships() {
  return part(std::string("<Relationships xmlns=\"") + package_relationship_ns + "\">" +
              relationship("rId1", std::string(relationship_ns) + "/worksheet", "worksheets/sheet1.xml") +
              relationship("rId2", std::string(relationship_ns) + "/styles", "styles.xml") +
              relationship("rId3", std::string(relationship_ns) + "/sharedStrings", "sharedStrings.xml") +
              "</Relationships>");
}

std::string app_properties() {
  return part(
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
      "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">"
      "<Application>selatan</Application><DocSecurity>0</DocSecurity><ScaleCrop>false</ScaleCrop>"
      "<LinksUpToDate>false</LinksUpToDate><SharedDoc>false</SharedDoc><HyperlinksChanged>false</HyperlinksChanged>"
      "</Properties>");
}

std::string core_properties(std::time_t created) {
  std::tm utc{};
  // The time is broken down in UTC because the format below ends in a literal Z: a created of 0
  // gives 1970-01-01T00:00:00Z, 20 characters.
  gmtime_r(&created, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return part(
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:dcmitype=\"http://purl.org/dc/dcmitype/\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + std::string(stamp) + "</dcterms:created>"
      "<dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + std::string(stamp) + "</dcterms:modified>"
      "</cp:coreProperties>");
}

// The sheet has no path here: its r:id "rId1" is looked up in workbook_relationships, which leads
// to worksheets/sheet1.xml.
std::string workbook() {
  return part(std::string("<workbook xmlns=\"") + main_ns + "\" xmlns:r=\"" + relationship_ns + "\">" +
              "<workbookPr/><bookViews><workbookView/></bookViews>"
              "<sheets><sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/></sheets>"
              "</workbook>");
}

// fontId, fillId, borderId and xfId are zero-based positions in the lists of this part, and a cell
// picks its format by position in cellXfs. New entries therefore go at the end of a list, with its
// count raised to match.
std::string styles() {
  // Cell format 0 is the default; cell format 1 (date_style) differs only by number format 22.
  return part(std::string("<styleSheet xmlns=\"") + main_ns + "\">" +
              "<fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
              "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill>"
              "<fill><patternFill patternType=\"gray125\"/></fill></fills>"
              "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
              "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
              "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
              "<xf numFmtId=\"22\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
              "</cellXfs>"
              "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
              "<dxfs count=\"0\"/><tableStyles count=\"0\"/></styleSheet>");
}

}  // namespace

// Adds neither xl/worksheets/sheet1.xml nor xl/sharedStrings.xml, though the parts written here
// name both; the caller has to add them before finishing the archive.
void write_fixed_parts(ZipWriter& zip, std::time_t created) {
  zip.add("[Content_Types].xml", content_types());
  zip.add("_rels/.rels", package_relationships());
  zip.add("docProps/app.xml", app_properties());
  zip.add("docProps/core.xml", core_properties(created));
  zip.add("xl/workbook.xml", workbook());
  zip.add("xl/_rels/workbook.xml.rels", workbook_relationships());
  zip.add("xl/styles.xml", styles());
}

}  // namespace selatan::xlsx
