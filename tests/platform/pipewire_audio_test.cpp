// The PipeWire layer's pure parts: which peer ports the duplex node links to, reading the session's
// default node from its metadata value, and keeping a stored quantum to the offered choices.

#include "platform/pipewire_audio.h"

#include <gtest/gtest.h>

// Each plan entry pairs a side, 0 for left and 1 for right, with a peer port id.
TEST(PipewireLinks, ports_pair_by_channel_and_a_single_port_serves_both) {
    using Plan = std::vector<std::pair<int, std::uint32_t>>;
    struct Case {
        const char* what;
        std::vector<PortInfo> peer;
        Plan want;
    };
    // FL and FR are matched by name whatever their order. A MONO port, or a lone port without a
    // channel, feeds both sides, and MONO wins over AUX ports. Without a known channel the first
    // two listed ports are used, and no ports give an empty plan.
    const Case cases[] = {
        {"stereo in order", {{10, "FL"}, {11, "FR"}}, {{0, 10}, {1, 11}}},
        {"stereo listed right first", {{11, "FR"}, {10, "FL"}}, {{0, 10}, {1, 11}}},
        {"mono device", {{7, "MONO"}}, {{0, 7}, {1, 7}}},
        {"one port without a channel", {{7, ""}}, {{0, 7}, {1, 7}}},
        {"surround: front pair", {{1, "FC"}, {2, "FL"}, {3, "FR"}, {4, "LFE"}}, {{0, 2}, {1, 3}}},
        {"mono among others", {{1, "AUX0"}, {2, "MONO"}}, {{0, 2}, {1, 2}}},
        {"unknown channels: first two", {{5, "AUX0"}, {6, "AUX1"}, {7, "AUX2"}}, {{0, 5}, {1, 6}}},
        {"no ports", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(plan_links(c.peer), c.want);
    }
}

TEST(PipewireDefaults, node_name_is_read_from_the_metadata_value) {
    struct Case {
        const char* value;
        std::optional<std::string> want;
    };
    // Escaped quotes in the name are undone, and spaces around the colon are allowed. An empty
    // name, a missing key, an unterminated string or empty text give nullopt.
    const Case cases[] = {
        {R"({"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"})",
         "alsa_output.pci-0000_00_1f.3.analog-stereo"},
        {R"({ "name" : "tunevox_test_mic" })", "tunevox_test_mic"},
        {R"({"name":"with \"quotes\""})", "with \"quotes\""},
        {R"({"name":""})", std::nullopt},
        {R"({"other":"x"})", std::nullopt},
        {R"({"name":"unterminated)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(default_node_name(c.value), c.want);
    }
}

TEST(PipewireQuantum, stored_values_keep_to_the_offered_choices) {
    // The nearest of 64, 128, 256 and 512 wins. 96 is 32 from both 64 and 128 and goes down to 64,
    // while 97 goes up to 128. 300 is 44 from 256, and 0 and 5000 land on 64 and 512.
    const std::pair<unsigned, unsigned> cases[] = {{64, 64}, {128, 128}, {256, 256}, {512, 512}, {0, 64},
                                                   {96, 64}, {97, 128},  {100, 128}, {300, 256}, {5000, 512}};
    for (const auto& [stored, want] : cases) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(nearest_quantum_choice(stored), want);
    }
}
