// The CoRE Link Format reader: the bodies devices list their resources in (RFC 6690's examples,
// quoted values, attributes without values, blanks) and the malformed ones it refuses; and which
// links name a property's path on the device.
#include "device/coap/link_format.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace device::coap {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in device::coap itself.
// Inside the unnamed namespace below, the lookup would miss it and a failed comparison of links
// would lose this readable form.
void PrintTo(const Link& link, std::ostream* out) {
  *out << "<" << link.target << ">";
  for (const LinkAttribute& a : link.attributes) {
    *out << ";" << a.name;
    // The brackets keep an empty value apart from a missing one: a link "/s" with "if" set to ""
    // and a bare "obs" prints as </s>;if=[];obs.
    if (a.value) *out << "=[" << *a.value << "]";
  }
}

namespace {

// Leaves the value as nullopt, the expected result for a bare ";obs". That differs from an empty
// string, which Attr(name, "") gives.
LinkAttribute Attr(std::string name) { return {std::move(name), std::nullopt}; }
LinkAttribute Attr(std::string name, std::string value) { return {std::move(name), std::move(value)}; }

// Runs each body through ParseLinkFormat and compares either the whole list of links, in order, or
// the exact failure text with its byte offset. The size limit is checked after the table with
// bodies built from kMaxLinkFormatBody, so it follows that constant if it changes.
TEST(LinkFormatTest, ParsesBodiesAndRefusesMalformedOnesSayingWhere) {
  const struct {
    std::string name;
    std::string body;
    // Left as {} in the failing cases, where it is not compared. An empty or blank body also has
    // {} here, but with no error text, so it must succeed with zero links.
    std::vector<Link> links;
    // Offsets count from 0 in the raw body, blanks included. In "</a>;title=\"x,</b>" the
    // unterminated quote is reported at byte 11, where it opens, not at the end of the body. In
    // "</a>;ct=0 obs" the blank at byte 9 is skipped, so the error points at the 'o' at byte 10. A
    // trailing ';' gives an offset equal to the body's length, 5 for "</a>;".
    std::string error;  // the failure's text; empty when the body parses
  } cases[] = {
      {"RFC 6690's resource directory, a link a line",
       "</sensors>;ct=40;title=\"Sensor Index\",\n"
       "</sensors/temp>;rt=\"temperature-c\";if=\"sensor\",\n"
       "</sensors/light>;rt=\"light-lux\";if=\"sensor\",\n"
       "<http://www.example.com/sensors/t123>;anchor=\"/sensors/temp\";rel=\"describedby\",\n"
       "</t>;anchor=\"/sensors/temp\";rel=\"alternate\"",
       {{"/sensors", {Attr("ct", "40"), Attr("title", "Sensor Index")}},
        {"/sensors/temp", {Attr("rt", "temperature-c"), Attr("if", "sensor")}},
        {"/sensors/light", {Attr("rt", "light-lux"), Attr("if", "sensor")}},
        {"http://www.example.com/sensors/t123", {Attr("anchor", "/sensors/temp"), Attr("rel", "describedby")}},
        {"/t", {Attr("anchor", "/sensors/temp"), Attr("rel", "alternate")}}},
       ""},
      {"RFC 6690's firmware with its size", "</firmware/v2.1>;rt=\"firmware\";sz=262144",
       {{"/firmware/v2.1", {Attr("rt", "firmware"), Attr("sz", "262144")}}}, ""},
      {"quoted values hold commas, semicolons, escapes and several rt values",
       R"(</a>;title="x, y; z",</b>;title="say \"hi\" \\ ok";rt="temperature-c humidity-p")",
       {{"/a", {Attr("title", "x, y; z")}},
        {"/b", {Attr("title", R"(say "hi" \ ok)"), Attr("rt", "temperature-c humidity-p")}}},
       ""},
      {"attributes without values, names kept as written",
       "</temp>;obs;rt=\"t\";ct=0,</door>;OBS;title*=UTF-8'en'%c2%a3",
       {{"/temp", {Attr("obs"), Attr("rt", "t"), Attr("ct", "0")}},
        {"/door", {Attr("OBS"), Attr("title*", "UTF-8'en'%c2%a3")}}},
       ""},
      {"blanks and line breaks around separators", " \t</a> ; obs ; ct = 40 ,\r\n </b>;rt = \"x\" \n",
       {{"/a", {Attr("obs"), Attr("ct", "40")}}, {"/b", {Attr("rt", "x")}}}, ""},
      {"empty list elements are skipped", ",</a>,,</b>,", {{"/a"}, {"/b"}}, ""},
      {"targets as written: empty, percent-encoded, absolute",
       "<>,</a%20b%zz>,<coap://[fe80::1]:5683/x>",
       {{""}, {"/a%20b%zz"}, {"coap://[fe80::1]:5683/x"}}, ""},
      {"empty body", "", {}, ""},
      {"blanks only", " \r\n\t", {}, ""},

      {"a link without '<'", "/a>;obs", {}, "invalid link format at byte 0: expected '<' to open a link"},
      {"text after a link", "</a>,b", {}, "invalid link format at byte 5: expected '<' to open a link"},
      {"a missing '>' before the next link", "</a;obs,</b>", {},
       "invalid link format at byte 8: '<' inside a target (a '>' is missing before it)"},
      {"a missing '>' at the end", "</a>,</b;obs", {}, "invalid link format at byte 5: the target has no closing '>'"},
      {"a line break in a target", "</a\n>", {}, "invalid link format at byte 3: control character in a target"},
      {"an unterminated quote", "</a>;title=\"x,</b>", {}, "invalid link format at byte 11: unterminated quoted value"},
      {"an escape at the end", "</a>;title=\"x\\\"", {}, "invalid link format at byte 11: unterminated quoted value"},
      {"attributes without ';'", "</a>;ct=0 obs", {},
       "invalid link format at byte 10: expected ';' or ',' after a link's target or attribute"},
      {"a link after a link without ','", "</a></b>", {},
       "invalid link format at byte 4: expected ';' or ',' after a link's target or attribute"},
      {"an empty attribute", "</a>;;obs", {}, "invalid link format at byte 5: expected an attribute name after ';'"},
      {"a trailing ';'", "</a>;", {}, "invalid link format at byte 5: expected an attribute name after ';'"},
      {"a value without a name", "</a>;=x", {}, "invalid link format at byte 5: expected an attribute name after ';'"},
      {"'=' without a value", "</a>;ct=,</b>", {}, "invalid link format at byte 8: expected a value after '='"},
      {"a quote inside a token", "</a>;rt=a\"b\"", {},
       "invalid link format at byte 9: expected ';' or ',' after a link's target or attribute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const agentkit::Result<std::vector<Link>> parsed = ParseLinkFormat(c.body);
    // The error text selects the branch. A failed result holds no links, so the branch ends in
    // continue before the dereference further down.
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(agentkit::CodeOf(parsed.error()), agentkit::Code::kInvalidArgument);
      EXPECT_EQ(parsed.error().Text(), c.error);
      continue;
    }
    // An ASSERT is needed here because the next line dereferences the result. It leaves the whole
    // test function, so one wrong case also stops the later cases and the size checks.
    ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
    EXPECT_EQ(*parsed, c.links);
  }

  // The size bound: a body of the longest size is read whole, one byte more is refused unread.
  std::string longest;
  while (longest.size() + 3 <= kMaxLinkFormatBody) longest += "<>,";
  // The loop stops up to two bytes short when the limit is not a multiple of 3. Padding with
  // blanks reaches the exact limit without adding a link, and the comma after the last "<>" is
  // just an empty list element.
  longest.resize(kMaxLinkFormatBody, ' ');
  const agentkit::Result<std::vector<Link>> many = ParseLinkFormat(longest);
  ASSERT_TRUE(many.ok()) << many.error().Text();
  // Each "<>," takes three bytes and yields one link with an empty target, so the integer division
  // gives the exact count.
  EXPECT_EQ(many->size(), kMaxLinkFormatBody / 3);
  // The extra byte is a blank, which the grammar accepts at the end of a body, so length is the
  // one thing that can make this parse fail.
  const agentkit::Result<std::vector<Link>> over = ParseLinkFormat(longest + " ");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(agentkit::CodeOf(over.error()), agentkit::Code::kInvalidArgument);
}

TEST(LinkFormatTest, AttributesAreFoundIgnoringCaseAndValuesSplitAtBlanks) {
  // The attributes mix the awkward forms: "rt" three times, in two letter cases and once without a
  // value, blanks before and doubled inside a value, and an "if" whose value is empty.
  const Link link{"/s", {Attr("OBS"), Attr("rt", " temperature-c  humidity-p"), Attr("ct", "0"), Attr("RT", "x"),
                         Attr("rt"), Attr("if", "")}};
  EXPECT_TRUE(link.Has("obs"));
  // "ob" is a prefix of "OBS", so this shows that whole names are compared.
  EXPECT_FALSE(link.Has("ob"));
  ASSERT_NE(link.Find("Ct"), nullptr);
  EXPECT_EQ(link.Find("Ct")->value, "0");
  // Find returns the value untouched, with its leading and doubled blanks; splitting is left to
  // Values.
  EXPECT_EQ(link.Find("rt")->value, " temperature-c  humidity-p") << "the first of a repeated name";
  // Values gathers from every attribute of that name, in order: two words from the first "rt",
  // then "x" from "RT", and nothing from the "rt" without a value. Runs of blanks produce no empty
  // entries.
  EXPECT_EQ(link.Values("rt"), (std::vector<std::string>{"temperature-c", "humidity-p", "x"}));
  // An empty value and a missing one both give an empty list, so callers need Has or Find to learn
  // whether the attribute is there at all.
  EXPECT_EQ(link.Values("if"), std::vector<std::string>{});
  EXPECT_EQ(link.Values("obs"), std::vector<std::string>{});
}

// Checks LocalPath, which reduces a link's target to a path on the given device or nullopt,
// together with NamesPath, which matches that path against a property's path.
TEST(LinkFormatTest, LinksNameAPropertysPathOnlyOnTheDevice) {
  const HostPort device{"127.0.0.1", 5683};
  const HostPort secured{"fe80::1", 5684};
  const HostPort unnamed{"", 5683};
  const HostPort named{"sensor.example", 5683};
  // The zone follows a plain '%' here, but a URI writes it as "%25", so "[fe80::1%25eth0]" has to
  // be decoded before the hosts are compared.
  const HostPort zoned{"fe80::1%eth0", 5684};
  const struct {
    std::string name;
    // The last two cases add an anchor to show that it has no effect: the target alone decides
    // whether the link is on the device.
    Link link;
    HostPort device;
    std::optional<std::string> local;  // LocalPath
    // Gets the same treatment as a target: one leading '/' is dropped and escapes are decoded.
    // "/a%20b" becomes "a b" and matches, but "//temp" becomes "/temp" and does not equal "temp".
    std::string path;                  // a property's path
    bool names;                        // NamesPath with that path
  } cases[] = {
      {"relative with '/'", {"/temp"}, device, "temp", "temp", true},
      {"relative without '/'", {"temp"}, device, "temp", "temp", true},
      {"a property path with '/'", {"temp"}, device, "temp", "/temp", true},
      {"only one '/' is removed", {"/temp"}, device, "temp", "//temp", false},
      {"another path", {"/temp"}, device, "temp", "temp/x", false},
      {"percent-encoded segments", {"/a%20b/c%2fd"}, device, "a b/c/d", "a b/c/d", true},
      {"the property's path decoded the same way", {"/a%20b"}, device, "a b", "/a%20b", true},
      {"malformed escapes stay as written", {"/x%zz%4"}, device, "x%zz%4", "x%zz%4", true},
      {"a fragment is dropped", {"/temp#now"}, device, "temp", "temp", true},
      {"a query names another resource", {"/temp?unit=C"}, device, std::nullopt, "temp", false},
      {"an empty target is the listing itself", {""}, device, std::nullopt, "", false},
      {"a network-path reference", {"//127.0.0.1:5683/temp"}, device, std::nullopt, "temp", false},
      {"absolute on the device's host and port", {"coap://127.0.0.1:5683/temp"}, device, "temp", "temp", true},
      {"absolute with the default port", {"CoAP://127.0.0.1/temp"}, device, "temp", "temp", true},
      {"absolute with an empty port", {"coap://127.0.0.1:/temp"}, device, "temp", "temp", true},
      {"absolute on the root", {"coap://127.0.0.1:5683"}, device, "", "/", true},
      {"an empty device host is 127.0.0.1", {"coap://127.0.0.1/temp"}, unnamed, "temp", "temp", true},
      {"a host name ignoring case", {"coap://Sensor.Example/t"}, named, "t", "t", true},
      {"another port", {"coap://127.0.0.1:5684/temp"}, device, std::nullopt, "temp", false},
      {"another host", {"coap://10.0.0.2:5683/temp"}, device, std::nullopt, "temp", false},
      {"an invalid port", {"coap://127.0.0.1:75683/temp"}, device, std::nullopt, "temp", false},
      {"coaps with its default port, IPv6 by address", {"coaps://[FE80:0::1]/temp"}, secured, "temp", "temp", true},
      {"coap's default port is not coaps'", {"coap://[fe80::1]/temp"}, secured, std::nullopt, "temp", false},
      {"an IPv6 literal without brackets", {"coaps://fe80::1:5684/temp"}, secured, std::nullopt, "temp", false},
      {"a zoned IPv6 literal", {"coaps://[fe80::1%25eth0]/temp"}, zoned, "temp", "temp", true},
      {"another zone", {"coaps://[fe80::1%25eth1]/temp"}, zoned, std::nullopt, "temp", false},
      {"another scheme", {"http://127.0.0.1:5683/temp"}, device, std::nullopt, "temp", false},
      {"coap without an authority", {"coap:temp"}, device, std::nullopt, "temp", false},
      {"a relative target with an anchor elsewhere", {"/temp", {Attr("anchor", "coap://10.0.0.2/")}}, device,
       "temp", "temp", true},
      {"another host with an anchor here", {"coap://10.0.0.2/temp", {Attr("anchor", "/temp")}}, device, std::nullopt,
       "temp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both checks are EXPECTs, so a wrong local path does not hide the NamesPath result or the
    // remaining cases.
    EXPECT_EQ(LocalPath(c.link, c.device), c.local);
    EXPECT_EQ(NamesPath(c.link, c.device, c.path), c.names);
  }
}

}  // namespace
}  // namespace device::coap
