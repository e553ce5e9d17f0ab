// Edge cases of the modes on both paths: lengths, stream positions carried
// between calls, the counter step schedule, failures, and the two small
// functions of the module.
#include <cstring>

#include "modes_support.h"
#include "via_ace_model.h"

namespace {

// The vectors from the sp800_38a() fixture are shared by every test below; only the first key is
// used.
const Sp800_38a &SP = sp800_38a();
const Bytes &SP_KEY = SP.keys[0];
const Bytes &SP_PLAINTEXT = SP.plaintext;
const Bytes &SP_IV = SP.iv;
const Bytes &SP_COUNTER = SP.counter;
const Bytes &SP_CFB = SP.example(Mode::cfb_encrypt, 0).ciphertext;  // F.3.13
const Bytes &SP_CTR = SP.example(Mode::ctr, 0).ciphertext;          // F.5.1

// The stream state after a call. A CTR position of 16 (block used up, counter
// not yet stepped) is the same state as the stepped counter at position 0.
struct StreamState {
    // The chaining value is kept as hex so a mismatch prints readably; the defaulted == compares
    // both fields.
    std::string iv;
    int pos;
    bool operator==(const StreamState &) const = default;
};

// iv is taken by copy, so stepping it here never changes the caller's bytes. Normalising CTR's
// position 16 lets a whole call and the same message in pieces compare equal however the last call
// ended.
StreamState state_of(Mode mode, Keys &keys, Bytes iv) {
    int pos = stream_pos(mode, keys);
    if (mode == Mode::ctr && pos == 16) {
        ctr_increment(iv.data());
        pos = 0;
    }
    return {to_hex(iv), pos};
}

// Each test runs once per path; SetUp expands the first SP 800-38A key into both contexts after
// PathTest's own setup.
class ModeEdges : public PathTest {
   protected:
    void SetUp() override {
        PathTest::SetUp();
        expand(keys, SP_KEY);
        expect_path(keys);
    }
    Keys keys;
};

TEST_P(ModeEdges, EcbAndCbcRejectPartialBlocksAndAcceptNothing) {
    const struct {
        int32_t length;
        int result;
    } cases[] = {{0, 0}, {15, 1}, {17, 1}, {-16, 1}, {-1, 1}};
    for (const ModeInfo &info : MODES) {
        if (info.stream) continue;
        const Mode mode = info.mode;
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << mode_name(mode) << " length " << c.length);
            const Bytes in = pattern(48, 1);
            // The 0xEE fill and the copy of SP_IV show that neither the output nor iv is touched,
            // even when the call succeeds with length 0.
            Bytes out(48, 0xEE);
            Bytes iv = SP_IV;
            EXPECT_EQ(run_mode(mode, keys, in.data(), out.data(), c.length, iv.data()), c.result);
            EXPECT_EQ(out, Bytes(48, 0xEE));
            EXPECT_EQ(iv, SP_IV);
        }
    }
}

// One call and the same message in pieces give the same bytes and state, with
// buffers at every offset from a 16-byte boundary and in place.
TEST_P(ModeEdges, StreamModesGiveTheSameResultInPieces) {
    // The piece sizes sit below, at and above the block size, so pieces both split and straddle
    // blocks.
    const size_t piece_sizes[] = {1, 5, 15, 16, 17};
    const Bytes message = pattern(301, 9);
    for (const ModeInfo &info : MODES) {
        if (!info.stream) continue;
        const Mode mode = info.mode;
        // 301 bytes is 18 whole blocks and 13 bytes, so the stream ends mid-block.
        for (size_t total : {size_t{0}, size_t{16}, size_t{160}, size_t{301}}) {
            Bytes whole_out(total);
            Bytes whole_iv = SP_IV;
            // The position is carried in the context between calls, so it is cleared before each
            // whole run and each pieced run.
            stream_pos(mode, keys) = 0;
            ASSERT_EQ(run_mode(mode, keys, message.data(), whole_out.data(),
                               static_cast<int32_t>(total), whole_iv.data()),
                      0);
            const StreamState whole_state = state_of(mode, keys, whole_iv);
            for (size_t piece : piece_sizes) {
                for (size_t offset : {size_t{0}, size_t{3}, size_t{15}}) {
                    for (bool in_place : {false, true}) {
                        SCOPED_TRACE(::testing::Message()
                                     << mode_name(mode) << " total " << total << " pieces " << piece
                                     << " offset " << offset << " in place " << in_place);
                        // The buffers start at the given distance from a 16-byte boundary. With
                        // offset 3, in sits at 3, out at 21 % 16 = 5, and iv at 8.
                        Buffer in(total, offset), out(total, (offset * 7) % 16),
                            iv(16, (offset + 5) % 16);
                        std::memcpy(in.data(), message.data(), total);
                        std::memcpy(iv.data(), SP_IV.data(), 16);
                        uint8_t *target = in_place ? in.data() : out.data();
                        stream_pos(mode, keys) = 0;
                        for (size_t done = 0; done < total; done += piece) {
                            // The last piece takes what is left; for example, 301 bytes in pieces
                            // of 17 give 17 calls of 17 bytes, then one of 12.
                            const size_t n = std::min(piece, total - done);
                            ASSERT_EQ(run_mode(mode, keys, in.data() + done, target + done,
                                               static_cast<int32_t>(n), iv.data()),
                                      0);
                        }
                        EXPECT_EQ(to_hex(target, total), to_hex(whole_out));
                        EXPECT_EQ(state_of(mode, keys, Bytes(iv.data(), iv.data() + 16)),
                                  whole_state);
                    }
                }
            }
        }
    }
}

// CBC split at block boundaries chains through iv like one call.
TEST_P(ModeEdges, CbcContinuesAcrossCalls) {
    for (Mode mode : {Mode::cbc_encrypt, Mode::cbc_decrypt}) {
        SCOPED_TRACE(mode_name(mode));
        const Bytes in = pattern(160, 3);
        Bytes whole(160), pieces(160);
        Bytes iv_whole = SP_IV, iv_pieces = SP_IV;
        ASSERT_EQ(run_mode(mode, keys, in.data(), whole.data(), 160, iv_whole.data()), 0);
        int done = 0;
        // Every piece is a whole number of blocks (16 + 32 + 48 + 64 = 160), so iv carries the
        // last block's chaining value into the next call.
        for (int n : {16, 32, 48, 64}) {
            ASSERT_EQ(
                run_mode(mode, keys, in.data() + done, pieces.data() + done, n, iv_pieces.data()),
                0);
            done += n;
        }
        EXPECT_EQ(pieces, whole);
        EXPECT_EQ(iv_pieces, iv_whole);
    }
}

TEST_P(ModeEdges, CfbTwentyBytesLeaveTheSecondKeystreamBlockInIv) {
    Bytes out(20);
    Bytes iv = SP_IV;
    ASSERT_EQ(aes_cfb_encrypt(SP_PLAINTEXT.data(), out.data(), 20, iv.data(), &keys.enc), 0);
    EXPECT_EQ(out, Bytes(SP_CFB.begin(), SP_CFB.begin() + 20));
    // 20 bytes use one whole block and 4 bytes of the second, so the position is 20 - 16 = 4.
    EXPECT_EQ(keys.enc.stream_pos, 4);
    for (int i = 0; i < 16; ++i) {
        // Bytes 0..3: ciphertext 16..19; then keystream block 2 = P2 ^ C2.
        const uint8_t expected = i < 4 ? SP_CFB[16 + i] : SP_PLAINTEXT[16 + i] ^ SP_CFB[16 + i];
        EXPECT_EQ(iv[i], expected) << "byte " << i;
    }
}

TEST_P(ModeEdges, CfbAndOfbWithNothingToDoChangeNothingButAUsedUpPosition) {
    // Each pair is a stored position and the position expected after a zero-length call. Positions
    // 0, 5 and 15 stay, and a used-up 16 becomes 0.
    const struct { uint8_t stored, left; } cases[] = {{0, 0}, {5, 5}, {15, 15}, {16, 0}};
    for (Mode mode : {Mode::cfb_encrypt, Mode::cfb_decrypt, Mode::ofb}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(::testing::Message() << mode_name(mode) << " stored " << int{c.stored});
            Bytes iv = SP_IV;
            Bytes out(4, 0xEE);
            keys.enc.stream_pos = c.stored;
            EXPECT_EQ(run_mode(mode, keys, SP_PLAINTEXT.data(), out.data(), 0, iv.data()), 0);
            EXPECT_EQ(keys.enc.stream_pos, c.left);
            EXPECT_EQ(iv, SP_IV);
            EXPECT_EQ(out, Bytes(4, 0xEE));
        }
    }
}

// A stored position past the end of a block (left by CTR, or corrupt) starts
// a new block in CFB and OFB instead of never finishing one.
TEST_P(ModeEdges, CfbAndOfbStartANewBlockAfterAPositionPastTheEnd) {
    for (Mode mode : {Mode::cfb_encrypt, Mode::cfb_decrypt, Mode::ofb}) {
        SCOPED_TRACE(mode_name(mode));
        Bytes expected(40), out(40);
        Bytes iv_expected = SP_IV, iv = SP_IV;
        keys.enc.stream_pos = 0;
        ASSERT_EQ(
            run_mode(mode, keys, SP_PLAINTEXT.data(), expected.data(), 40, iv_expected.data()), 0);
        // 200 lies past any block, yet the run matches one started at 0; 40 bytes end at 40 - 32 =
        // 8 within the third block.
        keys.enc.stream_pos = 200;
        ASSERT_EQ(run_mode(mode, keys, SP_PLAINTEXT.data(), out.data(), 40, iv.data()), 0);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(iv, iv_expected);
        EXPECT_EQ(keys.enc.stream_pos, 8);
    }
}

TEST_P(ModeEdges, CtrStepsEachUsedUpBlockOnceAndNeverAhead) {
    Bytes counter = SP_COUNTER;
    Bytes second = SP_COUNTER;
    ctr_increment(second.data());
    Bytes out(64);
    // The lambda clears ctr_step_calls, so each check counts the counter steps of one call only.
    auto call = [&](size_t done, int32_t n) {
        ctr_step_calls = 0;
        return aes_ctr_crypt(SP_PLAINTEXT.data() + done, out.data() + done, n, counter.data(),
                             ctr_increment, &keys.enc);
    };
    // A whole block done in one call steps the counter once and leaves position 0.
    ASSERT_EQ(call(0, 16), 0);
    EXPECT_EQ(ctr_step_calls, 1);
    EXPECT_EQ(keys.enc.stream_pos, 0);
    EXPECT_EQ(counter, second);

    counter = SP_COUNTER;
    ASSERT_EQ(call(0, 20), 0);
    EXPECT_EQ(ctr_step_calls, 1);
    EXPECT_EQ(keys.enc.stream_pos, 4);
    EXPECT_EQ(counter, second);

    // Finishing a partly used block leaves position 16 without stepping the counter. The next
    // call, for a single byte, steps it first, so the counter is never ahead of the keystream in
    // use.
    ASSERT_EQ(call(20, 12), 0);
    EXPECT_EQ(ctr_step_calls, 0);
    EXPECT_EQ(keys.enc.stream_pos, 16);
    EXPECT_EQ(counter, second);

    ASSERT_EQ(call(32, 1), 0);
    EXPECT_EQ(ctr_step_calls, 1);
    EXPECT_EQ(keys.enc.stream_pos, 1);
    EXPECT_EQ(to_hex(out.data(), 33), to_hex(SP_CTR.data(), 33));
}

TEST_P(ModeEdges, CtrTwoHundredBytesStepTwelveTimesInTwoBatches) {
    const Bytes in = pattern(200, 4);
    Bytes out(200);
    Bytes counter = SP_COUNTER;
    Bytes expected_counter = SP_COUNTER;
    // 200 bytes are 12 whole blocks and 8 bytes: 12 steps, position 8.
    for (int i = 0; i < 12; ++i) ctr_increment(expected_counter.data());
    ctr_step_calls = 0;
    via_model_reset();
    ASSERT_EQ(aes_ctr_crypt(in.data(), out.data(), 200, counter.data(), ctr_increment, &keys.enc),
              0);
    EXPECT_EQ(ctr_step_calls, 12);
    EXPECT_EQ(keys.enc.stream_pos, 8);
    EXPECT_EQ(counter, expected_counter);
    if (engine()) {
        const ViaModelRecord &r = via_model_record();
        // The engine model sees 13 blocks in two operations, 8 then 5: the 12 whole blocks plus
        // the block for the last 8 bytes, whose counter is not stepped.
        ASSERT_EQ(r.operations, 2u);
        EXPECT_EQ(r.block_counts[0], 8u);
        EXPECT_EQ(r.block_counts[1], 5u);
    }
}

TEST_P(ModeEdges, CtrWithNothingToDoEncryptsTheCounterOnceAndChangesNothing) {
    Bytes counter = SP_COUNTER;
    Bytes out(4, 0xEE);
    // A stored position of 7 must survive a zero-length call unchanged, along with the counter and
    // the output.
    keys.enc.stream_pos = 7;
    ctr_step_calls = 0;
    via_model_reset();
    EXPECT_EQ(
        aes_ctr_crypt(SP_PLAINTEXT.data(), out.data(), 0, counter.data(), ctr_increment, &keys.enc),
        0);
    EXPECT_EQ(counter, SP_COUNTER);
    EXPECT_EQ(keys.enc.stream_pos, 7);
    EXPECT_EQ(out, Bytes(4, 0xEE));
    EXPECT_EQ(ctr_step_calls, 0);
    if (engine()) {
        // The engine model still records one operation for a zero-length call.
        EXPECT_EQ(via_model_record().operations, 1u);
    }

    // With rounds_x16 set to 0, the same zero-length call returns 1, so the key check runs even
    // when there is nothing to do.
    keys.enc.rounds_x16 = 0;
    EXPECT_EQ(
        aes_ctr_crypt(SP_PLAINTEXT.data(), out.data(), 0, counter.data(), ctr_increment, &keys.enc),
        1);
    EXPECT_EQ(keys.enc.stream_pos, 7);
}

// A context with no valid key fails at its first block on both paths, with
// earlier blocks written, stream_pos as before the call and, but for the bytes
// CFB feeds back, the chaining value too.
TEST_P(ModeEdges, ContextWithoutAValidKeyFailsAndKeepsTheStreamPosition) {
    for (const ModeInfo &info : MODES) {
        const Mode mode = info.mode;
        SCOPED_TRACE(info.name);
        Keys broken = keys;
        broken.enc.rounds_x16 = 0;
        broken.dec.rounds_x16 = 0;
        // Stream modes start at 5, leaving 16 - 5 = 11 bytes of the current block, which CFB and
        // OFB finish from iv before the first block fails.
        const uint8_t start = is_stream(mode) ? 5 : 0;
        stream_pos(mode, broken) = start;
        Bytes out(48, 0xEE);
        Bytes iv = SP_IV;
        EXPECT_EQ(run_mode(mode, broken, SP_PLAINTEXT.data(), out.data(), 48, iv.data()), 1);
        EXPECT_EQ(stream_pos(mode, broken), start);
        // No whole block is processed, so the chaining value (the counter for
        // CTR) is as before the call; CFB alone feeds the finished bytes back.
        if (mode != Mode::cfb_encrypt && mode != Mode::cfb_decrypt) {
            EXPECT_EQ(iv, SP_IV);
        }
        // Only CFB and OFB finish the unfinished block (11 bytes) from iv alone.
        const size_t written = mode == Mode::ctr || !is_stream(mode) ? 0 : 11;
        EXPECT_EQ(Bytes(out.begin() + written, out.end()), Bytes(48 - written, 0xEE));
    }
}

TEST_P(ModeEdges, NegativeLengthIsRejectedWithNothingChanged) {
    for (const ModeInfo &info : MODES) {
        const Mode mode = info.mode;
        SCOPED_TRACE(info.name);
        // Position 3 and the 0xEE output show that a length of -5 changes nothing, including the
        // CTR counter, which is not stepped.
        stream_pos(mode, keys) = 3;
        Bytes iv = SP_IV;
        Bytes out(16, 0xEE);
        ctr_step_calls = 0;
        EXPECT_EQ(run_mode(mode, keys, SP_PLAINTEXT.data(), out.data(), -5, iv.data()), 1);
        EXPECT_EQ(stream_pos(mode, keys), 3);
        EXPECT_EQ(iv, SP_IV);
        EXPECT_EQ(out, Bytes(16, 0xEE));
        EXPECT_EQ(ctr_step_calls, 0);
    }
}

// On an engine context too: hw_mode stays 0xFF.
TEST_P(ModeEdges, ResetClearsTheStreamPositionAndNothingElse) {
    keys.enc.stream_pos = 9;
    aes_enc_ctx expected = keys.enc;
    expected.stream_pos = 0;
    // The context is compared byte for byte with a copy whose position alone was cleared.
    EXPECT_EQ(aes_mode_reset(&keys.enc), 0);
    EXPECT_EQ(std::memcmp(&keys.enc, &expected, sizeof expected), 0);
    EXPECT_EQ(keys.enc.hw_mode, engine() ? 0xFF : 0);
}

// The Bool parameter runs every ModeEdges test once per path, and path_name names each run.
INSTANTIATE_TEST_SUITE_P(Paths, ModeEdges, ::testing::Bool(), path_name);

TEST(AlignmentDetection, HoldsForThePowersOfTwoFourToSixteenOnly) {
    for (uint32_t alignment : {0u,  1u,  2u,  3u,  4u,  5u,  6u,  7u,  8u,  9u,         10u,
                               11u, 12u, 13u, 14u, 15u, 16u, 17u, 32u, 64u, 0xFFFFFFFFu}) {
        // Only 4, 8 and 16 count as detected alignments. 0, the other powers of two (1, 2, 32, 64)
        // and every other value tried give 1.
        const bool power = alignment == 4 || alignment == 8 || alignment == 16;
        EXPECT_EQ(aes_test_alignment_detection(alignment), power ? 0 : 1) << alignment;
    }
}

}  // namespace
