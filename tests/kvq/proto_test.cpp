/*
 * Pins the wire format of the packet builders in kvq/proto.h, byte by byte and by round trip. The
 * golden tests compare whole packets with hex text, while later ones read single fields at fixed
 * offsets, so a moved field breaks several tests at once. Built packets also go through the
 * kvq_testrx parser and reassembler, so builder and receiver must agree. The random tests use
 * fixed seeds, so a failing round comes back on the next run.
 */
#include "kvq/proto.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <numeric>
#include <random>

#include "hex.h"
#include "kvq_testrx/testrx.h"

using namespace vorn::kvq;
using kvqtest::bytes;
using kvqtest::hex;
using kvqtest::unhex;

namespace {

// Integers travel little-endian, so this shows as 44 33 22 11 in the tables.
constexpr uint32_t kAnnounceSid = 0x11223344;
const std::string kHdr = "4B 56 51 01";  // magic and version

// The step of 7 is odd, so the pattern repeats only after 256 bytes. A full payload of 1400 bytes
// is no multiple of 256, so neighbouring fragments differ and a swapped pair is noticed.
std::vector<uint8_t> frame_of(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

// The data fragments go in first and append_parity then covers the n entries from index 0, so
// parity follows the data in the returned list. The long constants are made of eight different
// bytes, which exposes a wrong byte order.
PacketList fragments(std::span<const uint8_t> frame, bool compress = false, uint8_t kind = 0, uint8_t fec = 0) {
  PacketList l;
  FrameMeta m{kAnnounceSid, 7, 0x0102030405060708ull};
  size_t n = append_fragments(l, m, frame, compress, kind, 0x1122334455667788ull);
  append_parity(l, 0, n, fec, m);
  return l;
}

}  // namespace

TEST(KvqWire, FixedPacketsMatchGoldenBytes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> got;
    std::string want;
  };
  const std::string zeros61(61 * 3, ' ');
  // The name field has 64 bytes: "Foo" takes 3, which leaves 61 zeros before the last flag byte.
  std::string name_zeros;
  for (int i = 0; i < 61; ++i) name_zeros += "00 ";
  // In the second case 65536 + 320 goes out as 320 (40 01) and 70000 as 4464 (70 11).
  Case cases[] = {
      {"stream info 1920x1080 30/1 raw", bytes(build_stream_info(kAnnounceSid, 1920, 1080, 30, 1, 0)),
       "4B 56 51 01 03 04 00 00 44 33 22 11 80 07 38 04 1E 00 00 00 01 00 00 00 01 01 80 BB 02 00 00 00"},
      {"stream info takes the low 16 bits of the size", bytes(build_stream_info(kAnnounceSid, 65536 + 320, 70000, 30000, 1001, 2)),
       "4B 56 51 01 03 04 00 00 44 33 22 11 40 01 70 11 30 75 00 00 E9 03 00 00 01 01 80 BB 02 02 00 00"},
      {"announce", bytes(build_announce(kAnnounceSid, 0x1234, "Foo", true)),
       kHdr + " 01 04 00 00 44 33 22 11 34 12 46 6F 6F " + name_zeros + "01"},
      {"challenge", bytes(build_challenge(kAnnounceSid, 0x0102030405060708ull)),
       kHdr + " 04 04 00 00 44 33 22 11 08 07 06 05 04 03 02 01"},
      {"bye", bytes(build_bye(0)), kHdr + " FF 04 00 00 00 00 00 00"},
  };
  for (auto& c : cases) EXPECT_EQ(hex(c.got), hex(unhex(c.want))) << c.what;
}

TEST(KvqWire, MediaPacketsMatchGoldenBytes) {
  const std::vector<uint8_t> frame = {0xAA, 0xBB, 0xCC};
  // Kind 1 with groups of 2: the single fragment forms a short group of its own, which still gets
  // a parity packet.
  PacketList l = fragments(frame, false, 1, 2);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(hex(l[0]), hex(unhex(kHdr + " 10 04 00 00 44 33 22 11  08 07 06 05 04 03 02 01  07 00 00 00  03 00 00 00"
                                        " 01 00 00 00  00 00 01 00  00 00 00 00  88 77 66 55 44 33 22 11  AA BB CC")));
  // The parity of one fragment is its payload padded with zeros, so only the first 35 bytes are
  // written out here.
  std::vector<uint8_t> parity = unhex(kHdr + " 12 04 00 00 44 33 22 11  08 07 06 05 04 03 02 01  07 00 00 00"
                                             " 01 00 02 00 00 00 00 00  AA BB CC");
  parity.resize(kParitySize, 0);
  EXPECT_EQ(hex(l[1]), hex(parity));

  PacketList a;
  const float s[] = {1.0f, -1.0f, 0.5f};
  // The callable supplies the value at bytes 28 to 35, which keeps the packet reproducible. The
  // count field holds 3 / 2 = 1 stereo frame, though all three floats are carried.
  append_audio(a, kAnnounceSid, 100, 9, s, [] { return uint64_t{0x1122334455667788ull}; });
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(hex(a[0]), hex(unhex(kHdr + " 11 04 00 00 44 33 22 11  64 00 00 00 00 00 00 00  09 00 00 00  01 00 02 00"
                                        " 88 77 66 55 44 33 22 11  00 00 80 3F 00 00 80 BF 00 00 00 3F")));
}

TEST(KvqWire, AnnounceNameIsCutAtByte63) {
  struct Case {
    std::string name;
    size_t carried;
  };
  std::string utf8_cut(62, 'a');
  utf8_cut += "\xC3\xA9";  // "é" spans bytes 62 and 63
  // The last name keeps the C3 but loses the A9: the cut goes by bytes and may split a character.
  Case cases[] = {{"", 0}, {std::string(63, 'x'), 63}, {std::string(70, 'y'), 63}, {std::string(100, 'z'), 63}, {utf8_cut, 63}};
  for (auto& c : cases) {
    auto a = build_announce(kAnnounceSid, 1, c.name, false);
    ASSERT_EQ(a.size(), 79u);
    EXPECT_EQ(std::memcmp(a.data() + 14, c.name.data(), c.carried), 0) << c.name.size();
    // The name starts at byte 14, so even with 63 bytes carried, byte 77 stays zero as the
    // terminator.
    for (size_t i = 14 + c.carried; i < 78; ++i) ASSERT_EQ(a[i], 0) << "byte " << i << " for a name of " << c.name.size();
    EXPECT_EQ(a[78], 0);
    auto parsed = kvq_testrx::parse(a);
    ASSERT_TRUE(parsed.ok()) << parsed.violation;
    EXPECT_EQ(std::get<kvq_testrx::Announce>(*parsed.packet).name, c.name.substr(0, c.carried));
  }
}

TEST(KvqWire, FragmentationAndParityCounts) {
  struct Case {
    size_t frame;
    uint8_t fec;
    size_t frags;
    size_t parity;
    size_t last_payload;
  };
  // Parity is the fragment count divided by fec, rounded up: 9 fragments give 3 packets for fec 4
  // and 5 for fec 2. With fec 0 or 1 there is none, and an empty frame makes no packets at all.
  // The largest case is a 1080p frame of 1.5 bytes a pixel: 2222 fragments, the last with 1000
  // bytes.
  Case cases[] = {
      {0, 4, 0, 0, 0},          {1, 4, 1, 1, 1},        {1400, 4, 1, 1, 1400},      {1401, 4, 2, 1, 1},
      {1400 * 9, 4, 9, 3, 1400}, {1400 * 8 + 5, 0, 9, 0, 5}, {1400 * 8 + 5, 1, 9, 0, 5}, {1400 * 9, 2, 9, 5, 1400},
      {1400 * 300, 255, 300, 2, 1400}, {3'110'400, 4, 2222, 556, 3'110'400 - 2221 * 1400},
  };
  for (auto& c : cases) {
    auto frame = frame_of(c.frame);
    PacketList l = fragments(frame, false, 0, c.fec);
    ASSERT_EQ(l.size(), c.frags + c.parity) << c.frame << " fec " << int(c.fec);
    for (size_t i = 0; i < l.size(); ++i) {
      ASSERT_LE(l[i].size(), kMaxDatagram);
      if (i < c.frags) {
        EXPECT_EQ(get_u16(l[i].data() + 32), i);
        EXPECT_EQ(get_u16(l[i].data() + 34), c.frags);
        // Only the last fragment may be short; the receiver can place the others at index * 1400.
        EXPECT_EQ(l[i].size() - kFragmentHeaderSize, i + 1 == c.frags ? c.last_payload : kMaxFragmentPayload);
      } else {
        // Parity keeps its full size even when the group's payloads are shorter.
        EXPECT_EQ(l[i].size(), kParitySize);
        EXPECT_EQ(get_u16(l[i].data() + 28), i - c.frags) << "groups in order";
        EXPECT_EQ(get_u16(l[i].data() + 24), static_cast<uint16_t>(c.frags));
        EXPECT_EQ(l[i][26], c.fec);
      }
    }
  }
}

TEST(KvqWire, LastParityOfNineFragmentsIsTheLastPayloadPadded) {
  auto frame = frame_of(1400 * 8 + 77);
  PacketList l = fragments(frame, false, 0, 4);
  ASSERT_EQ(l.size(), 12u);
  // Fragments 0-3, 4-7 and 8 form the groups, with their parity at 9, 10 and 11. Group 2 has one
  // member, so its XOR is that payload of 77 bytes plus zeros.
  std::vector<uint8_t> want(l[8].begin() + kFragmentHeaderSize, l[8].end());
  want.resize(kMaxFragmentPayload, 0);
  EXPECT_EQ(std::vector<uint8_t>(l[11].begin() + 32, l[11].end()), want);
  // Group 0: XOR of fragments 0-3.
  std::vector<uint8_t> x(kMaxFragmentPayload, 0);
  for (int i = 0; i < 4; ++i)
    for (size_t b = 0; b < kMaxFragmentPayload; ++b) x[b] ^= l[i][kFragmentHeaderSize + b];
  EXPECT_EQ(std::vector<uint8_t>(l[9].begin() + 32, l[9].end()), x);
}

TEST(KvqWire, Lz4IsUsedOnlyWhenShorter) {
  std::vector<uint8_t> gradient(320 * 180 * 3 / 2);
  // Runs of 320 equal bytes compress well, while the random bytes below do not.
  for (size_t i = 0; i < gradient.size(); ++i) gradient[i] = static_cast<uint8_t>(i / 320);
  std::vector<uint8_t> noise(20'000);
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());

  PacketList c = fragments(gradient, true, 0, 0);
  ASSERT_GT(c.size(), 0u);
  // Bytes 28 to 31 have two uses: the compressed length when byte 36 is 1, the kind when it is 0.
  const uint32_t clen = get_u32(c[0].data() + 28);
  size_t sum = 0;
  std::vector<uint8_t> block;
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i][36], 1);
    EXPECT_EQ(get_u32(c[i].data() + 24), gradient.size());
    EXPECT_EQ(get_u32(c[i].data() + 28), clen);
    sum += c[i].size() - kFragmentHeaderSize;
    // The whole frame is compressed as one block and then cut, so the payloads must be joined
    // before decompression.
    block.insert(block.end(), c[i].begin() + kFragmentHeaderSize, c[i].end());
  }
  EXPECT_EQ(sum, clen);
  EXPECT_LT(clen, gradient.size());
  std::vector<uint8_t> back(gradient.size());
  ASSERT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(back.data()),
                                static_cast<int>(block.size()), static_cast<int>(back.size())),
            static_cast<int>(gradient.size()));
  EXPECT_EQ(back, gradient);

  // Compression was asked for but does not pay, so the frame goes out raw: 20,000 / 1400 rounds up
  // to 15 fragments.
  PacketList r = fragments(noise, true, 5, 0);
  ASSERT_EQ(r.size(), 15u);
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i][36], 0);
    EXPECT_EQ(get_u32(r[i].data() + 28), 5u) << "kind byte";
    EXPECT_EQ(get_u32(r[i].data() + 24), noise.size());
  }
}

TEST(KvqWire, AudioChunksAreCutInto344Floats) {
  struct Case {
    size_t floats;
    std::vector<size_t> packets;
  };
  // 3200 floats make nine packets of 344, which is 3096, and one of 104.
  Case cases[] = {{0, {}}, {1, {1}}, {344, {344}}, {345, {344, 1}}, {3200, {344, 344, 344, 344, 344, 344, 344, 344, 344, 104}}};
  for (auto& c : cases) {
    std::vector<float> s(c.floats);
    std::iota(s.begin(), s.end(), 0.25f);
    PacketList l;
    append_audio(l, kAnnounceSid, 1'000, 42, s);
    ASSERT_EQ(l.size(), c.packets.size()) << c.floats;
    size_t at = 0;
    for (size_t i = 0; i < l.size(); ++i) {
      EXPECT_EQ(l[i].size(), kAudioHeaderSize + 4 * c.packets[i]);
      // 344 floats are 172 stereo frames, or 3,583,333 ns at 48 kHz. The step is rounded down once
      // and then multiplied, so packet 3 is at 10,749,999 ns past the start, not 10,750,000.
      EXPECT_EQ(get_u64(l[i].data() + 12), 1'000 + i * 3'583'333ull);
      EXPECT_EQ(get_u32(l[i].data() + 20), 42u);
      EXPECT_EQ(get_u16(l[i].data() + 24), c.packets[i] / 2);
      EXPECT_EQ(std::memcmp(l[i].data() + 36, s.data() + at, 4 * c.packets[i]), 0);
      at += c.packets[i];
    }
  }
}

// The one-letter input tells FNV-1a, which XORs before it multiplies, from FNV-1, which does the
// reverse.
TEST(KvqWire, Fnv1aOfKnownInputs) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

// Random frames, one data fragment dropped per group, must come back byte for byte.
TEST(KvqWire, ReassemblyRecoversOneLossPerGroup) {
  // All rounds draw from one generator, so adding or removing a draw changes every later round.
  const uint32_t seed = 20240611;
  std::mt19937 rng(seed);
  for (int round = 0; round < 300; ++round) {
    const size_t size = rng() % 20'001;
    const uint8_t fec = static_cast<uint8_t>(rng() % 9);
    const bool compress = rng() % 2;
    std::vector<uint8_t> frame(size);
    const bool compressible = rng() % 2;
    for (size_t i = 0; i < size; ++i) frame[i] = compressible ? static_cast<uint8_t>(i / 97) : static_cast<uint8_t>(rng());
    PacketList l;
    FrameMeta m{kAnnounceSid, static_cast<uint32_t>(round), 5};
    size_t n = append_fragments(l, m, frame, compress, 0, 9);
    append_parity(l, 0, n, fec, m);
    const std::string ctx = fmt::format("seed {} round {} size {} fec {} compress {}", seed, round, size, fec, compress);
    if (n == 0) {
      EXPECT_EQ(l.size(), 0u) << ctx;
      continue;
    }
    kvq_testrx::Reassembler r;
    std::vector<kvq_testrx::Event> ev;
    // With fec below 2 there is no parity, and the whole frame counts as one group so that the
    // division below stays valid.
    const size_t g = fec >= 2 ? fec : n;
    // A frame of a single fragment is left whole; its parity then arrives after the frame is
    // complete and must not produce a second one.
    const bool drop = fec >= 2 && n > 1;
    for (size_t i = 0; i < l.size(); ++i) {
      auto p = kvq_testrx::parse(l[i]);
      ASSERT_TRUE(p.ok()) << p.violation << " " << ctx;
      if (auto* f = std::get_if<kvq_testrx::Fragment>(&*p.packet)) {
        // The last group may be short. With 9 fragments, fec 4 and round 6, fragments 2 and 6 are
        // dropped, and so is 8, because 6 % 1 is 0: that group comes back from parity alone.
        const size_t start = f->frag_index / g * g, group_size = std::min(g, n - start);
        if (drop && f->frag_index - start == static_cast<size_t>(round) % group_size) continue;
        r.on_fragment(*f, i, ev);
      } else {
        r.on_parity(std::get<kvq_testrx::Parity>(*p.packet), i, ev);
      }
    }
    std::vector<kvq_testrx::Frame> frames;
    for (auto& e : ev) {
      if (auto* v = std::get_if<kvq_testrx::Violation>(&e)) ADD_FAILURE() << v->reason << " " << ctx;
      if (auto* f = std::get_if<kvq_testrx::Frame>(&e)) frames.push_back(*f);
    }
    ASSERT_EQ(frames.size(), 1u) << ctx;
    EXPECT_EQ(frames[0].bytes, frame) << ctx;
    // The receiver must report a rebuilt frame as recovered, and must not do so for one that
    // arrived whole.
    EXPECT_EQ(frames[0].recovered, drop) << ctx;
  }
}

TEST(KvqWire, ParserRejectsWhatNoSenderBuilds) {
  // 3000 bytes give three fragments and one parity packet, which is the last in the list.
  auto frag = fragments(frame_of(3000), false, 0, 4);
  auto frag0 = bytes(frag[0]);
  auto parity = bytes(frag[frag.size() - 1]);
  auto announce = bytes(build_announce(kAnnounceSid, 9, "Foo", false));
  struct Case {
    const char* what;
    std::vector<uint8_t> d;
  };
  // Both helpers take the packet by value, so each case damages a fresh copy and the base stays
  // valid.
  auto edit = [](std::vector<uint8_t> d, size_t at, uint8_t v) {
    d[at] = v;
    return d;
  };
  auto resize = [](std::vector<uint8_t> d, size_t n) {
    d.resize(n, 0);
    return d;
  };
  std::vector<uint8_t> no_zero = announce;
  // Fills all 64 bytes of the name field, which leaves no terminator.
  std::fill(no_zero.begin() + 14, no_zero.begin() + 78, 'n');
  auto big = frag0;
  big.resize(48 + 1401, 1);
  // Each case breaks one rule of an otherwise valid packet. Index 9, for example, is beyond the
  // count of 3 that the fragment carries.
  Case cases[] = {
      {"11 bytes", resize(frag0, 11)},
      {"wrong magic", edit(frag0, 0, 'X')},
      {"version 2", edit(frag0, 3, 2)},
      {"announce of 78 bytes", resize(announce, 78)},
      {"announce of 80 bytes", resize(announce, 80)},
      {"announce name without zero", no_zero},
      {"frag_index >= frag_count", edit(frag0, 32, 9)},
      {"parity of 1431 bytes", resize(parity, 1431)},
      {"payload above 1400", big},
      {"fragment byte 38 set", edit(frag0, 38, 1)},
      {"flags set", edit(frag0, 6, 1)},
      {"unknown type", edit(frag0, 4, 7)},
  };
  for (auto& c : cases) {
    auto p = kvq_testrx::parse(c.d);
    EXPECT_FALSE(p.ok()) << c.what;
    // Any reason will do; the wording is not compared.
    EXPECT_FALSE(p.violation.empty()) << c.what;
  }
}

// A frame written packet by packet, in whatever steps the sender's waits allow, comes out
// byte for byte as the whole-frame builders make it, parity included: over a list that held
// a larger frame before (stale bytes in every slot).
TEST(KvqWire, FramePacketsWrittenInStepsMatchTheWholeFrame) {
  std::mt19937 rng(77);
  // Outlives the rounds on purpose, so every later frame is written over old packets.
  PacketList lazy;
  for (int round = 0; round < 200; ++round) {
    const size_t size = round == 0 ? 3'110'400 : rng() % 30'001;  // a 1080p frame first
    const uint8_t fec = static_cast<uint8_t>(rng() % 9);
    const bool compress = rng() % 2;
    std::vector<uint8_t> frame(size);
    // About two bytes in three follow a slow ramp and the rest are random.
    for (size_t i = 0; i < size; ++i) frame[i] = rng() % 3 ? static_cast<uint8_t>(i / 53) : static_cast<uint8_t>(rng());
    const FrameMeta m{kAnnounceSid, static_cast<uint32_t>(round), 99};
    PacketList whole;
    // The inner call runs first, as an argument, so the fragments are in the list before their
    // parity is computed.
    append_parity(whole, 0, append_fragments(whole, m, frame, compress, 3, 42), fec, m);
    FramePackets built(lazy, m, frame, compress, 3, 42, fec);
    ASSERT_EQ(built.size(), whole.size()) << round;
    // Moves on by 1 to 5 packets, so fill_through must also write the ones skipped since the last
    // call.
    for (size_t i = 0; i < built.size(); i += 1 + rng() % 5) built.fill_through(i);
    // The steps may end short of the last packet. If they ended on it, this repeats a call, which
    // must change nothing.
    if (built.size() > 0) built.fill_through(built.size() - 1);
    // Goes by the size of the reference list, since lazy served larger frames before.
    for (size_t i = 0; i < whole.size(); ++i) {
      ASSERT_EQ(hex(lazy[i]), hex(whole[i])) << "round " << round << " size " << size << " fec " << int(fec)
                                             << " packet " << i;
    }
  }
}
