// Tables of QR texts, URLs and port values through the pure parsers.
#include <gtest/gtest.h>

#include "voxt_commands/qr_uri.hpp"

namespace voxt::commands {
namespace {

// The parser's refusals are compared as whole strings, so these constants pin the exact wording.
// They stand in the order in which a text can fail: not a URL, a URL of another kind, then a URL
// of ours without an address.
constexpr std::string_view kInvalid = "二维码内容无效。";
constexpr std::string_view kNotOurs = "这不是有效的 Voxtrel 桌面二维码。";
constexpr std::string_view kNoAddress = "二维码缺少可连接的桌面地址。";

// Both mandatory ports have to be spelled out even for texts that name none, so the table shows
// the defaults the parser fills in (38218 and 38219). A missing video port has no default and
// stays empty.
QrTarget target(std::string ip, std::optional<std::string> code, std::uint16_t control,
                std::uint16_t audio, std::optional<std::uint16_t> video = std::nullopt) {
  return QrTarget{std::move(ip), std::move(code), protocol::ServicePorts{control, audio, video}};
}

struct QrCase {
  // Used as the suffix of the generated test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  std::string_view name;
  std::string_view text;
  // Either the whole parsed target or the exact error text. Comparing the two as one value means a
  // wrong port fails a case just as a wrong message does.
  std::expected<QrTarget, std::string> expected;
};

class QrUriTable : public testing::TestWithParam<QrCase> {};

TEST_P(QrUriTable, Parses) {
  const auto& param = GetParam();
  EXPECT_EQ(parse_qr_uri(param.text), param.expected) << param.text;
}

// Lets a row write a refusal as briefly as a success; the result converts to the error side of
// QrCase::expected.
std::unexpected<std::string> error(std::string_view text) {
  return std::unexpected(std::string(text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QrUriTable,
    testing::Values(
        QrCase{"full",
               "voxtrel://"
               "connect?ip=10.0.0.5&controlPort=40001&audioPort=40002&code=004213&videoPort=40003",
               target("10.0.0.5", "004213", 40001, 40002, 40003)},
        QrCase{"defaults", "voxtrel://connect?ip=10.0.0.5",
               target("10.0.0.5", std::nullopt, 38218, 38219)},
        QrCase{"upper_case_scheme", "VOXTREL://connect?ip=10.0.0.5&code=123456",
               target("10.0.0.5", "123456", 38218, 38219)},
        QrCase{"mixed_case_scheme", "VoxTrel://connect?ip=1.2.3.4",
               target("1.2.3.4", std::nullopt, 38218, 38219)},
        QrCase{"surrounding_white_space", "  \n voxtrel://connect?ip=1.2.3.4 \t",
               target("1.2.3.4", std::nullopt, 38218, 38219)},
        QrCase{"ideographic_space_trimmed", "\u3000voxtrel://connect?ip=1.2.3.4\u3000",
               target("1.2.3.4", std::nullopt, 38218, 38219)},
        QrCase{"path_ignored", "voxtrel://connect/some/path?ip=1.2.3.4",
               target("1.2.3.4", std::nullopt, 38218, 38219)},
        QrCase{"fragment_not_query", "voxtrel://connect?ip=1.2.3.4#code=999999",
               target("1.2.3.4", std::nullopt, 38218, 38219)},
        QrCase{"port_instead_of_control_port", "voxtrel://connect?ip=1.2.3.4&port=40000",
               target("1.2.3.4", std::nullopt, 40000, 38219)},
        QrCase{"control_port_wins_over_port",
               "voxtrel://connect?ip=1.2.3.4&port=40000&controlPort=40001",
               target("1.2.3.4", std::nullopt, 40001, 38219)},
        QrCase{"control_port_wins_even_if_port_is_bad",
               "voxtrel://connect?ip=1.2.3.4&port=x&controlPort=40001",
               target("1.2.3.4", std::nullopt, 40001, 38219)},
        QrCase{"first_pair_wins", "voxtrel://connect?ip=1.1.1.1&ip=2.2.2.2&code=111111&code=222222",
               target("1.1.1.1", "111111", 38218, 38219)},
        QrCase{"empty_code_is_absent",
               "voxtrel://connect?ip=1.2.3.4&code=", target("1.2.3.4", std::nullopt, 38218, 38219)},
        QrCase{"form_decoding", "voxtrel://connect?ip=%31.2.3.4&code=12+34%2B",
               target("1.2.3.4", "12 34+", 38218, 38219)},
        QrCase{"plus_and_leading_zeros_in_port", "voxtrel://connect?ip=1.2.3.4&audioPort=%2B00080",
               target("1.2.3.4", std::nullopt, 38218, 80)},
        QrCase{"port_65535", "voxtrel://connect?ip=1.2.3.4&controlPort=65535",
               target("1.2.3.4", std::nullopt, 65535, 38219)},
        QrCase{"other_pairs_ignored", "voxtrel://connect?x=1&ip=1.2.3.4&&y",
               target("1.2.3.4", std::nullopt, 38218, 38219)},
        QrCase{"authority_port_ignored", "voxtrel://connect:99?ip=1.2.3.4",
               target("1.2.3.4", std::nullopt, 38218, 38219)},
        QrCase{"not_a_url", "hello world", error(kInvalid)}, QrCase{"empty", "", error(kInvalid)},
        QrCase{"scheme_starts_with_digit", "1voxtrel://connect?ip=1.2.3.4", error(kInvalid)},
        QrCase{"space_in_host", "voxtrel://con nect?ip=1.2.3.4", error(kInvalid)},
        QrCase{"bad_authority_port", "voxtrel://connect:abc?ip=1.2.3.4", error(kInvalid)},
        QrCase{"authority_port_too_large", "voxtrel://connect:70000?ip=1.2.3.4", error(kInvalid)},
        QrCase{"empty_special_host", "https://?ip=1.2.3.4", error(kInvalid)},
        QrCase{"wrong_scheme", "https://connect?ip=1.2.3.4", error(kNotOurs)},
        QrCase{"wrong_host", "voxtrel://pair?ip=1.2.3.4", error(kNotOurs)},
        QrCase{"host_case_matters", "voxtrel://Connect?ip=1.2.3.4", error(kNotOurs)},
        QrCase{"no_authority", "voxtrel:connect?ip=1.2.3.4", error(kNotOurs)},
        QrCase{"empty_host", "voxtrel:///connect?ip=1.2.3.4", error(kNotOurs)},
        QrCase{"missing_ip", "voxtrel://connect?controlPort=1", error(kNoAddress)},
        QrCase{"empty_ip", "voxtrel://connect?ip=&ip=1.2.3.4", error(kNoAddress)},
        QrCase{"no_query", "voxtrel://connect", error(kNoAddress)},
        QrCase{"control_port_zero", "voxtrel://connect?ip=1.2.3.4&controlPort=0",
               error("二维码端口 `0` 无效。")},
        QrCase{"control_port_empty",
               "voxtrel://connect?ip=1.2.3.4&controlPort=", error("二维码端口 `` 无效。")},
        QrCase{"control_port_too_large", "voxtrel://connect?ip=1.2.3.4&controlPort=70000",
               error("二维码端口 `70000` 无效。")},
        QrCase{"bad_port_fallback", "voxtrel://connect?ip=1.2.3.4&port=-1",
               error("二维码端口 `-1` 无效。")},
        QrCase{"bad_audio_port", "voxtrel://connect?ip=1.2.3.4&audioPort=12a",
               error("二维码端口 `12a` 无效。")},
        QrCase{"bad_video_port_decoded", "voxtrel://connect?ip=1.2.3.4&videoPort=1+2",
               error("二维码端口 `1 2` 无效。")}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct PortCase {
  std::string_view text;
  // Empty when the text is not a usable port; zero counts as unusable.
  std::optional<std::uint16_t> port;
};

TEST(ParseQrPort, Table) {
  // The rows sit on the edges of the range: 65535 is accepted and 65536 is not, and twenty nines
  // would overflow even a 64-bit number. Length alone is no reason to refuse, since a long run of
  // zeros before 443 still gives 443. One leading plus is allowed, blanks are not trimmed here,
  // and hexadecimal is not understood.
  const PortCase cases[] = {
      {"1", 1},
      {"38218", 38218},
      {"65535", 65535},
      {"+80", 80},
      {"0080", 80},
      {"000000000000000000000443", 443},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"65536", std::nullopt},
      {"70000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"++80", std::nullopt},
      {"8o", std::nullopt},
      {"0x50", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes in the failure text make rows such as " 80" and "80 " distinguishable.
    EXPECT_EQ(parse_qr_port(c.text), c.port) << "'" << c.text << "'";
  }
}

TEST(ParseUrl, KeepsPiecesApart) {
  // One text that uses each piece at once, with blanks around it that must be trimmed and a user
  // name that must not end up in the host.
  auto url = parse_url(" \tVOXTREL://user@Connect:123/a/b?x=1&y=2#frag\n");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "voxtrel");
  EXPECT_EQ(url->host, "Connect");
  EXPECT_EQ(url->port, 123);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "x=1&y=2");
  EXPECT_EQ(url->fragment, "frag");
}

TEST(ParseUrl, LineBreaksInsideAreDropped) {
  auto url = parse_url("voxtrel://con\nnect?ip=1.2\r.3.4");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "connect");
  EXPECT_EQ(url->query, "ip=1.2.3.4");
}

TEST(ParseUrl, Ipv6HostLiteral) {
  auto url = parse_url("voxtrel://[::1]:80/");
  ASSERT_TRUE(url);
  // The brackets stay part of the host, so the colons of the address are not mistaken for the one
  // that starts the port.
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 80);
  // A bracket that is never closed, and below it brackets around something that is no address,
  // fail the whole URL.
  EXPECT_FALSE(parse_url("voxtrel://[::1/"));
  EXPECT_FALSE(parse_url("voxtrel://[zz]/"));
}

TEST(ParseFormUrlencoded, DecodesLikeABrowser) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pairs between two ampersands are skipped, a name without an equals sign gets an empty
  // value, and only the first equals sign splits, so `c=x=y` gives "x=y". Names are decoded like
  // values (%41 becomes A). A malformed escape such as %zz stays as written, and the lone byte FF,
  // which is not valid UTF-8, turns into the replacement character EF BF BD.
  EXPECT_EQ(
      parse_form_urlencoded("a=1&&b&c=x=y&%41=%zz&d=%e4%b8%ad&e=%ff"),
      (Pairs{
          {"a", "1"}, {"b", ""}, {"c", "x=y"}, {"A", "%zz"}, {"d", "中"}, {"e", "\xEF\xBF\xBD"}}));
  EXPECT_TRUE(parse_form_urlencoded("").empty());
}

TEST(FormatQrUri, RoundTrips) {
  const auto original = target("10.77.0.10", "004213", 38218, 38219, 38220);
  const auto text = format_qr_uri(original);
  // The order of the pairs is pinned as well, with the code between the audio port and the video
  // port.
  EXPECT_EQ(text,
            "voxtrel://connect?ip=10.77.0.10&controlPort=38218&audioPort=38219&code=004213"
            "&videoPort=38220");
  EXPECT_EQ(parse_qr_uri(text), original);
  // Characters that would change the meaning if written raw: an ampersand would start a new pair
  // and a plus would come back as a space. The missing video port must stay missing after the
  // round trip.
  const auto odd = target("a b&c", "1 2+3", 1, 2);
  EXPECT_EQ(parse_qr_uri(format_qr_uri(odd)), odd);
}

}  // namespace
}  // namespace voxt::commands
