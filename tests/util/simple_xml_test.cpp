/*
 * Tests a line-based tag reader that yields one element per tag: its name, its attributes in
 * order, and the text up to the next '<'. Input comes from a file, a std::string or a char buffer.
 * read_all pulls elements until get_next_element returns false, then checks that the end persists
 * and leaves the element empty. Elem copies each element into a comparable, printable value.
 */
#include <vorn/SimpleXMLParser.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;

struct Elem {
  std::string name, text;
  Attrs attrs;
  bool operator==(const Elem& o) const {
    return name == o.name && text == o.text && attrs == o.attrs;
  }
};

std::ostream& operator<<(std::ostream& os, const Elem& e) {
  os << "{" << e.name << " |" << e.text << "|";
  for (auto& a : e.attrs) os << " " << a.first << "=" << a.second;
  return os << "}";
}

std::vector<Elem> read_all(vorn::SimpleXMLParser& p) {
  std::vector<Elem> out;
  vorn::SimpleXMLElement e;
  while (p.get_next_element(e)) out.push_back({e.name, e.text, e.attributes});
  // Once the input has ended it stays ended.
  EXPECT_FALSE(p.get_next_element(e));
  EXPECT_TRUE(e.name.empty() && e.text.empty() && e.attributes.empty());
  return out;
}

std::vector<Elem> parse(const std::string& doc) {
  vorn::SimpleXMLParser p;
  EXPECT_EQ(p.open_string(doc), 0);
  return read_all(p);
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "simple_xml_XXXXXX").string();
    // mkstemp creates the file and fills in the XXXXXX; fdopen wraps the descriptor so that fclose
    // closes both.
    int fd = mkstemp(&tmpl[0]);
    EXPECT_GE(fd, 0);
    m_path = tmpl;
    std::FILE* f = fdopen(fd, "w");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  ~TempFile() { std::remove(m_path.c_str()); }
  const char* path() const { return m_path.c_str(); }

 private:
  std::string m_path;
};

TEST(SimpleXml, ReadsDeclarationTagsAndClosingTagsFromAFile) {
  TempFile f(
      "<?xml version=\"1.0\"?>\n"
      "# a comment <NotATag a=1>\n"
      "<Product name=\"IBM\" id=\"7\">\n"
      "</Product>\n");
  vorn::SimpleXMLParser p;
  // Lines starting with '#' are dropped whole, so the tag-like text in the comment yields nothing.
  ASSERT_EQ(p.open(f.path()), 0);
  std::vector<Elem> want = {
      {"?xml", "", {{"version", "1.0"}}},
      {"Product", "", {{"name", "IBM"}, {"id", "7"}}},
      {"/Product", "", {}},
  };
  // The declaration's closing '?' holds no '=' and so adds no attribute.
  std::vector<Elem> got = read_all(p);
  EXPECT_EQ(got, want);
}

TEST(SimpleXml, UnreadableFileGivesMinusOneAndNoElements) {
  vorn::SimpleXMLParser p;
  EXPECT_EQ(p.open("/nonexistent/dir/file.xml"), -1);
  vorn::SimpleXMLElement e;
  EXPECT_FALSE(p.get_next_element(e));
  // init after a failed open still fails, and a default-built parser has nothing to read.
  EXPECT_EQ(p.init(), -1);

  vorn::SimpleXMLParser empty;
  EXPECT_FALSE(empty.get_next_element(e));

  EXPECT_EQ(p.open(nullptr), -1);
  EXPECT_FALSE(p.get_next_element(e));
  EXPECT_EQ(e.find_attribute(nullptr), nullptr);
}

TEST(SimpleXml, ParsesGoodDocuments) {
  struct Case {
    const char* doc;
    std::vector<Elem> want;
  } cases[] = {
      {"<a x=\"1\" y='two \"q\"' z=bare w=\"\"/>",
       {{"a", "", {{"x", "1"}, {"y", "two \"q\""}, {"z", "bare"}, {"w", ""}}}}},
      {"<br/>", {{"br/", "", {}}}},
      {"<a k=1 k=2>", {{"a", "", {{"k", "1"}, {"k", "2"}}}}},
      {"<f>  some text  </f>\n<g>tail",
       {{"f", "  some text  ", {}}, {"/f", "", {}}, {"g", "tail", {}}}},
      {"<a>one\ntwo\n</a>", {{"a", "onetwo", {}}, {"/a", "", {}}}},
      {"leading junk <a> x", {{"a", " x", {}}}},
      {"<a name =  \"v\" >", {{"a", "", {{"name", "v"}}}}},
      {"<a attr=>", {{"a", "", {{"attr", ""}}}}},
      {"<a attr=\"unterminated>", {{"a", "", {{"attr", "unterminated"}}}}},
      {"<a k=&amp;>t&lt;", {{"a", "t&lt;", {{"k", "&amp;"}}}}},
      {"<a one two=2>", {{"a", "", {{"one two", "2"}}}}},
      {"\n\n#only comments\n", {}},
      {"", {}},
  };
  // Values may be double-quoted, single-quoted or bare. A self-closing slash stays in the name,
  // duplicate keys are kept in order, and text keeps its spaces but loses newlines. Text before
  // the first '<' is dropped, blanks around '=' are trimmed, entities are not decoded, and an
  // unterminated quote runs to the end of the tag.
  for (auto& c : cases) EXPECT_EQ(parse(c.doc), c.want) << c.doc;
}

TEST(SimpleXml, JoinsTagsSplitOverLinesWithoutSeparator) {
  struct Case {
    const char* doc;
    std::vector<Elem> want;
  } cases[] = {
      {"<Product\nname=\"x\">", {{"Productname=\"x\"", "", {}}}},
      {"<P a=\"1\"\n b=\"2\">", {{"P", "", {{"a", "1"}, {"b", "2"}}}}},
      {"<P a=1\nb=2>", {{"P", "", {{"a", "1b=2"}}}}},
      {"<P a=\"1\"\n# comment inside\nb=\"2\">", {{"P", "", {{"a", "1"}, {"b", "2"}}}}},
  };
  // Lines are joined with nothing between them, so a break right after the name glues the next
  // attribute onto it, and a break after a bare value glues the next pair onto that value.
  for (auto& c : cases) EXPECT_EQ(parse(c.doc), c.want) << c.doc;
}

TEST(SimpleXml, BrokenDocumentsYieldWhatIsComplete) {
  struct Case {
    const char* doc;
    std::vector<Elem> want;
  } cases[] = {
      {"<a>text<b", {{"a", "text", {}}}},  // unterminated last tag dropped
      {"<unclosed attr=1", {}},           {"no tags at all", {}},
      {">>><<a>", {{"<a", "", {}}}},      {"<>", {{"", "", {}}}},
      {"< >x", {{"", "x", {}}}},
  };
  // A tag with no closing '>' is dropped, and so is text before the first '<': ">>><<a>" yields
  // the name "<a", and "<>" yields an empty name.
  for (auto& c : cases) EXPECT_EQ(parse(c.doc), c.want) << c.doc;
}

TEST(SimpleXml, LongLinesDoNotEndTheInput) {
  std::string doc = "<a v=\"" + std::string(1000, 'x') + "\"><b/>\n<c/>\n";
  std::vector<Elem> got = parse(doc);
  // Both the 1000-byte value and the later line come through, so a long line does not cut the
  // input short.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].attrs[0].second.size(), 1000u);
  EXPECT_EQ(got[2].name, "c/");
}

TEST(SimpleXml, FindAttributeIsExactAndReturnsTheFirst) {
  vorn::SimpleXMLElement e;
  e.load_attributes(" Name=a name=b name=c");
  ASSERT_NE(e.find_attribute("name"), nullptr);
  // Keys compare exactly, case included, and the first duplicate wins: b for name, a for Name.
  EXPECT_EQ(*e.find_attribute("name"), "b");
  EXPECT_EQ(*e.find_attribute("Name"), "a");
  EXPECT_EQ(e.find_attribute("NAME"), nullptr);
  EXPECT_EQ(e.find_attribute("nam"), nullptr);
}

TEST(SimpleXml, PrintsTagWithQuotedAttributesAndText) {
  vorn::SimpleXMLParser p;
  // 21 is the full length, so the trailing '<' ends the text and no further tag can complete.
  p.open_c_str("<item a=1 b='x'>body<", 21);
  vorn::SimpleXMLElement e;
  ASSERT_TRUE(p.get_next_element(e));
  std::ostringstream os;
  os << e;
  // Attributes print double-quoted whatever their source quoting, and the text follows on its own
  // line.
  EXPECT_EQ(os.str(), "<item a=\"1\" b=\"x\">\nbody");
}

TEST(SimpleXml, OpeningAnotherSourceRestarts) {
  vorn::SimpleXMLParser p;
  p.open_string("<a><b>");
  vorn::SimpleXMLElement e;
  ASSERT_TRUE(p.get_next_element(e));
  EXPECT_EQ(e.name, "a");
  // Reopening drops the unread <b> left over from the first source.
  p.open_string("<c>");
  ASSERT_TRUE(p.get_next_element(e));
  EXPECT_EQ(e.name, "c");
  EXPECT_FALSE(p.get_next_element(e));
}

}  // namespace
