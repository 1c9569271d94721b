/*
 * Tests a multipart form builder that keeps named fields, gives each instance a random boundary,
 * and writes itself into a request as a POST body with matching Content-Type and Content-Length.
 * Each test builds a form, may apply it to an HttpRequest2, and checks exact body bytes, sizes or
 * stored field contents.
 */
#include <vorn/HttpMultipartFormData.h>
#include <vorn/HttpRequest2.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorn {
namespace {

TEST(HttpMultipartFormData, OneFieldFormHasTheExactSizeAndLayout) {
  HttpMultipartFormData form;
  ASSERT_EQ(form.add_form_data("a", "xyz", 3), 0);
  HttpRequest2 req("http://h/upload");
  ASSERT_EQ(form.apply_to_request(&req), 0);
  EXPECT_EQ(req.method(), HTTPMETHOD_POST);
  // 139 bytes: opening "--", boundary and CRLF (44), the disposition line plus blank line (44),
  // "xyz\r\n" (5), and the closing "--", boundary, "--\r\n" (46).
  EXPECT_EQ(req.header().get<std::string>("Content-Length"), "139");
  const std::string b = form.boundary();
  EXPECT_EQ(b.size(), 40u);
  // The boundary is 28 dashes then 12 characters, which the next test checks as lower-case hex.
  EXPECT_EQ(b.substr(0, 28), std::string(28, '-'));
  EXPECT_EQ(req.header().get<std::string>("Content-Type"), "multipart/form-data; boundary=" + b);
  const std::string body(reinterpret_cast<const char*>(req.body().data()), req.body().size());
  EXPECT_EQ(body, "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nxyz\r\n--" + b +
                      "--\r\n");
  EXPECT_EQ(body.size(), 139u);
  // The request writer accepts the form: its Content-Length agrees.
  std::string out(req.approx_serialize_size(), '\0');
  size_t n = 0;
  // serialize() refuses a Content-Length that disagrees with the body, so 0 shows the form set the
  // two consistently.
  EXPECT_EQ(req.serialize(&out[0], &n, false), 0);
}

TEST(HttpMultipartFormData, BoundariesAreRandomHexAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    HttpMultipartFormData f;
    const std::string digits = std::string(f.boundary()).substr(28);
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(digits);
  }
  // Fifty distinct values from fifty forms show that each instance draws its own boundary.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(HttpMultipartFormData, ReplacingAFieldKeepsItsPositionAndSize) {
  HttpMultipartFormData form;
  form.add_form_data("a", "abc", 3);
  form.add_form_data("A", "q", 1);  // names compare exactly
  EXPECT_EQ(form.num_fields(), 2u);
  form.add_form_data("a", "12345", 5);
  EXPECT_EQ(form.num_fields(), 2u);
  const void* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(form.get_form_data("a", &data, &len), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(data), len), "12345");
  HttpRequest2 req("http://h/");
  form.apply_to_request(&req);
  EXPECT_EQ(req.header().get<std::string>("Content-Length"),
            std::to_string((1 + 5 + 89) + (1 + 1 + 89) + 46));
  EXPECT_EQ(req.body().size(), static_cast<size_t>((1 + 5 + 89) + (1 + 1 + 89) + 46));
}

TEST(HttpMultipartFormData, NullContentsBorrowedContentsAndClear) {
  HttpMultipartFormData form;
  // A null pointer is stored as an empty field, whatever length is given.
  form.add_form_data("n", nullptr, 10);
  const void* data = reinterpret_cast<const void*>(1);
  size_t len = 99;
  ASSERT_EQ(form.get_form_data("n", &data, &len), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 0u);
  static const char borrowed[] = "ref";
  // The _ref variant keeps the caller's pointer, so the data must outlive the form.
  form.add_form_data_ref("r", borrowed, 3);
  ASSERT_EQ(form.get_form_data("r", &data, &len), 0);
  EXPECT_EQ(data, borrowed);
  EXPECT_EQ(form.get_form_data("missing", &data, &len), -1);
  const std::string before = form.boundary();
  form.clear();
  EXPECT_EQ(form.num_fields(), 0u);
  HttpRequest2 req("http://h/");
  // With no fields the call fails and leaves the request as GET, and clear() kept the boundary.
  EXPECT_EQ(form.apply_to_request(&req), -1);
  EXPECT_EQ(req.method(), HTTPMETHOD_GET);
  EXPECT_EQ(before, form.boundary());
}

}  // namespace
}  // namespace vorn
