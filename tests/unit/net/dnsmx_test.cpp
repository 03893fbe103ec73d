#include "net/dnsmx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A DNS answer built by hand: one question, then the records given.
class Packet {
public:
    explicit Packet(int answers) {
        bytes_ = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<std::uint8_t>(answers), 0, 0, 0, 0};
        name("example.com.cat.test");
        u16(15); // MX
        u16(1);  // IN
    }
    Packet &name(const std::string &dotted) {
        std::size_t start = 0;
        while (start < dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            bytes_.push_back(static_cast<std::uint8_t>(dot - start));
            bytes_.insert(bytes_.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
            start = dot + 1;
        }
        bytes_.push_back(0);
        return *this;
    }
    Packet &u16(int v) {
        bytes_.push_back(static_cast<std::uint8_t>(v >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    // A record owned by the question's name (a pointer to offset 12), type, class IN, TTL 60 and
    // the given data.
    Packet &record(int type, const std::vector<std::uint8_t> &data, int rdlength = -1) {
        u16(0xc00c).u16(type).u16(1).u16(0).u16(60);
        u16(rdlength < 0 ? static_cast<int>(data.size()) : rdlength);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    static std::vector<std::uint8_t> mx(int preference, const std::string &exchange) {
        Packet p(0);
        p.bytes_.clear();
        p.u16(preference).name(exchange);
        return p.bytes_;
    }
    std::vector<std::uint8_t> bytes_;
};

} // namespace

TEST(DnsMx, RecordsOfAGoodAnswer) {
    Packet p(4);
    p.record(15, Packet::mx(80, "adult"));
    p.record(1, {127, 0, 0, 1}); // not MX: skipped
    p.record(15, Packet::mx(10, "chat"));
    // An exchange compressed to the question's name.
    p.record(15, {0, 5, 0xc0, 0x0c});
    std::vector<MxRecord> records;
    std::string problem;
    ASSERT_TRUE(dns_mx_parse(p.bytes_.data(), static_cast<int>(p.bytes_.size()), &records, &problem)) << problem;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].preference, 80);
    EXPECT_EQ(records[0].exchange, "adult");
    EXPECT_EQ(records[1].preference, 10);
    EXPECT_EQ(records[1].exchange, "chat");
    EXPECT_EQ(records[2].exchange, "example.com.cat.test");
}

TEST(DnsMx, BrokenAnswersAreRefusedWhole) {
    Packet good(2);
    good.record(15, Packet::mx(80, "adult")).record(15, Packet::mx(10, "chat"));
    std::vector<MxRecord> records;
    std::string problem;
    // Every cut of a good answer is refused, never read past its end.
    for (std::size_t n = 0; n < good.bytes_.size(); n++) {
        std::vector<std::uint8_t> cut(good.bytes_.begin(), good.bytes_.begin() + static_cast<long>(n));
        EXPECT_FALSE(dns_mx_parse(cut.data(), static_cast<int>(n), &records, &problem)) << n << " bytes";
    }

    struct Case {
        const char *what;
        Packet packet;
    } cases[] = {
        {"an exchange pointing at itself", Packet(1)},
        {"an exchange pointing forward past the end", Packet(1)},
        {"an MX record too short for a name", Packet(1)},
        {"an exchange running past its record", Packet(2)},
        {"more records counted than present", Packet(3)},
    };
    std::size_t self = cases[0].packet.bytes_.size() + 14; // where the exchange will start
    cases[0].packet.record(15, {0, 1, static_cast<std::uint8_t>(0xc0 | (self >> 8)), static_cast<std::uint8_t>(self)});
    cases[1].packet.record(15, {0, 1, 0xc0, 0xff});
    cases[2].packet.record(15, {0, 1});
    // The first record claims 3 bytes of data, but its name goes on into the next record.
    cases[3].packet.record(15, Packet::mx(1, "adult"), 3).record(1, {127, 0, 0, 1});
    cases[4].packet.record(15, Packet::mx(1, "adult"));
    for (Case &c : cases) {
        problem.clear();
        EXPECT_FALSE(dns_mx_parse(c.packet.bytes_.data(), static_cast<int>(c.packet.bytes_.size()), &records,
                                  &problem))
            << c.what;
        EXPECT_FALSE(problem.empty()) << c.what;
    }
}
