/*
 * Checks the byte formats and texts exchanged with a device's shell: framed packets, service
 * names, the feature list of a banner and the status line in a command's output. The packet reader
 * and the status filter keep unfinished input between calls, so their tests cut one stream at
 * every place or size and expect the same result. The caller feeds a piece and takes what is
 * complete; the filter also needs finish at the end to give out text it still holds.
 */
#include "adb/banner.h"
#include "adb/services/shell_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kestro::adb {
namespace {

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(ShellProtocol, PacketsSurviveAnyCutOfTheStream) {
    Bytes stream = shellPacket(ShellPacketKind::standardOutput, std::string_view("hello"));
    const Bytes error = shellPacket(ShellPacketKind::standardError, std::string_view(""));
    const Bytes exit = shellPacket(ShellPacketKind::exitStatus, std::string_view("\x03", 1));
    stream.insert(stream.end(), error.begin(), error.end());
    stream.insert(stream.end(), exit.begin(), exit.end());
    // Each packet is one kind byte, four length bytes and the data: 5 + 5 for hello, 5 + 0 for the
    // empty error output, 5 + 1 for the exit status, 21 in all. The length is little-endian, so 5
    // is written as 5, 0, 0, 0.
    ASSERT_EQ(stream.size(), 5u + 5 + 5 + 0 + 5 + 1);
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 5), (Bytes{1, 5, 0, 0, 0}));
    // Fed in pieces of every size, the stream gives the same three packets.
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        ShellPacketReader reader;
        std::vector<ShellPacketReader::Packet> packets;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reader.feed(std::span(stream).subspan(at, std::min(piece, stream.size() - at)));
            while (auto packet = reader.next()) packets.push_back(std::move(*packet));
        }
        const size_t cut = piece;
        ASSERT_EQ(packets.size(), 3u) << cut;
        EXPECT_EQ(packets[0].kind, ShellPacketKind::standardOutput);
        EXPECT_EQ(packets[0].data, bytesOf("hello"));
        EXPECT_EQ(packets[1].kind, ShellPacketKind::standardError);
        EXPECT_TRUE(packets[1].data.empty());
        EXPECT_EQ(packets[2].kind, ShellPacketKind::exitStatus);
        EXPECT_EQ(packets[2].data, Bytes{3});
    }
    ShellPacketReader hostile;
    // The header alone, with a length of 0xFFFFFFFF, must make next throw instead of reporting
    // that more data is needed.
    hostile.feed(Bytes{1, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_THROW(hostile.next(), std::runtime_error);
}

TEST(ShellProtocol, ServiceNamesAndWindowSizes) {
    EXPECT_EQ(shellV2Service("ls -l", false, "xterm"), "shell,v2,TERM=xterm,raw:ls -l");
    EXPECT_EQ(shellV2Service("", true, "xterm-256color"), "shell,v2,TERM=xterm-256color,pty:");
    // Commas separate the options, so a terminal type with a comma would read as two of them; TERM
    // is left out, as it is for an empty type.
    EXPECT_EQ(shellV2Service("", true, "a,b"), "shell,v2,pty:");
    EXPECT_EQ(shellV2Service("id", false, ""), "shell,v2,raw:id");
    const Bytes size = windowSizePacket(24, 80, 0, 0);
    EXPECT_EQ(size[0], 5);
    EXPECT_EQ(std::string(size.begin() + 5, size.end()), std::string("24x80,0x0\0", 10));
}

TEST(ShellProtocol, BannerFeaturesWithOrWithoutAClosingZero) {
    EXPECT_EQ(bannerFeatures(bytesOf("device::ro.product.model=x;features=shell_v2,cmd")),
              (std::vector<std::string>{"shell_v2", "cmd"}));
    // The explicit 26 keeps the closing zero, which a plain literal would lose; it must not end up
    // in the feature's name.
    EXPECT_EQ(bannerFeatures(bytesOf(std::string("device::features=shell_v2\0", 26))), std::vector<std::string>{"shell_v2"});
    EXPECT_TRUE(bannerFeatures(bytesOf("device::ro.product.model=x;features=")).empty());
    // "features=" counts only where a property begins, not inside the value of another one.
    EXPECT_TRUE(bannerFeatures(bytesOf("device::ro.product.model=features=shell_v2")).empty());
}

// The status line is taken out however the output is cut, and only text that could begin it is
// held back.
TEST(StatusLineFilter, TakesOutTheStatusLineWhereverTheOutputIsCut) {
    const std::string marker = "KESTRO_STATUS_0badf00d=";
    const std::string output = "line one\nKESTRO_STATUS_ is not it\npartial" + marker + "7\n";
    for (size_t cut = 0; cut <= output.size(); ++cut) {
        StatusLineFilter filter(marker);
        std::string shown = filter.feed(std::string_view(output).substr(0, cut));
        shown += filter.feed(std::string_view(output).substr(cut));
        shown += filter.finish();
        EXPECT_EQ(shown, "line one\nKESTRO_STATUS_ is not it\npartial") << cut;
        EXPECT_EQ(filter.status(), 7) << cut;
    }
    StatusLineFilter filter(marker);
    // KESTRO_ST could still begin the marker, so it is held back; "ATE" rules that out, and both
    // parts then come out together.
    EXPECT_EQ(filter.feed("abc KESTRO_ST"), "abc ");
    EXPECT_EQ(filter.feed("ATE\n"), "KESTRO_STATE\n");
    EXPECT_EQ(filter.finish(), "");
    EXPECT_EQ(filter.status(), std::nullopt);
}

}  // namespace
}  // namespace kestro::adb
