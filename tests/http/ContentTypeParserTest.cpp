#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "http/ContentTypeParser.h"

using Zelm::Utility::ContentTypeParser;

TEST(ContentTypeParser, TypeSubtypeAndParameters)
{
    ContentTypeParser p("multipart/x-mixed-replace;boundary=myboundary");
    EXPECT_EQ("multipart", p.type);
    EXPECT_EQ("x-mixed-replace", p.subtype);
    EXPECT_EQ("myboundary", p.getParameter("boundary"));
    EXPECT_EQ("myboundary", p.getParameter("Boundary"));  // parameter names are case-insensitive

    ContentTypeParser spaced("text / plain; charset = utf-8");
    EXPECT_EQ("text", spaced.type);
    EXPECT_EQ("plain", spaced.subtype);
    EXPECT_EQ("utf-8", spaced.getParameter("charset"));
    EXPECT_EQ("ab", ContentTypeParser("text/plain;x=a b").getParameter("x"));
}

TEST(ContentTypeParser, QuotedValuesAreUnquoted)
{
    // A camera's quoted boundary must compare equal to the delimiter lines of the body.
    ContentTypeParser p("multipart/x-mixed-replace; Boundary=\"--my boundary;x\" ; charset=\"a\\\"b\"");
    EXPECT_EQ("--my boundary;x", p.getParameter("boundary"));
    EXPECT_EQ("a\"b", p.getParameter("charset"));
    // An unclosed quote is read as plain text.
    EXPECT_EQ("\"abc", ContentTypeParser("text/plain;x=\"abc").getParameter("x"));
}

TEST(ContentTypeParser, RepeatedAndBrokenParameters)
{
    EXPECT_EQ("utf-8", ContentTypeParser("text/plain;charset=utf-8;CHARSET=latin1").getParameter("charset"));
    EXPECT_TRUE(ContentTypeParser("text/plain; charset").parameters.empty());
    EXPECT_EQ("b=c", ContentTypeParser("text/plain;a=b=c").getParameter("a"));
    ContentTypeParser partial("text/plain;a=1;b");
    EXPECT_EQ(1u, partial.parameters.size());
    EXPECT_EQ("1", partial.getParameter("a"));

    ContentTypeParser typeOnly("text");
    EXPECT_EQ("text", typeOnly.type);
    EXPECT_EQ("", typeOnly.subtype);
    ContentTypeParser nothing("/plain");
    EXPECT_EQ("", nothing.type);
    EXPECT_EQ("", nothing.subtype);
    ContentTypeParser highBytes("te\xC3xt/plain");
    EXPECT_EQ("te", highBytes.type);
    EXPECT_EQ("", highBytes.subtype);
}

TEST(ContentTypeParser, FromResponseOnlyWhenSuccessful)
{
    auto response = boost::make_shared<Zelm::http::HttpResponse>();
    response->headers.add("Content-Type", "image/jpeg");
    response->status = 404;
    EXPECT_EQ("", ContentTypeParser(response).type);
    response->status = 302;
    EXPECT_EQ("image", ContentTypeParser(response).type);
    EXPECT_EQ("", ContentTypeParser(boost::shared_ptr<Zelm::http::HttpResponse>()).type);

    ContentTypeParser kept("text/plain;a=1");
    kept.parseContentType("");
    EXPECT_EQ("plain", kept.subtype);
    EXPECT_EQ("1", kept.getParameter("a"));
}
