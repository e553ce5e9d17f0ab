// Published examples: NIST SP 800-38A appendix F for every mode and key size,
// and NIST's CAVP files for CBC, CFB128 and OFB and the RFC 3686 CTR files,
// read at test time, on the software path and on the engine path.
#include <cstring>

#include "modes_support.h"
#include "via_ace_model.h"

namespace {

// The chaining value a mode leaves after whole blocks: the last ciphertext
// block (CBC, CFB), the last keystream block (OFB), the counter after the last
// block (CTR).
Bytes expected_chain(Mode mode, const Bytes &iv, const Bytes &plaintext, const Bytes &ciphertext) {
    const size_t last = plaintext.size() - 16;
    Bytes chain(16);
    for (size_t i = 0; i < 16; ++i) {
        if (mode == Mode::ofb) {
            chain[i] = plaintext[last + i] ^ ciphertext[last + i];
        } else {
            chain[i] = ciphertext[last + i];
        }
    }
    if (mode == Mode::ctr) {
        chain = iv;
        for (size_t b = 0; b < plaintext.size() / 16; ++b) ctr_increment(chain.data());
    }
    return chain;
}

// One direction of one example: out of place and in place, checking output,
// chaining value and stream position.
void check_direction(Mode mode, Keys &keys, const Bytes &iv, const Bytes &in, const Bytes &expected,
                     const Bytes &chain) {
    for (bool in_place : {false, true}) {
        SCOPED_TRACE(::testing::Message() << mode_name(mode) << (in_place ? " in place" : ""));
        Bytes data = in;
        Bytes out(in.size(), 0);
        Bytes state = iv;
        uint8_t *target = in_place ? data.data() : out.data();
        stream_pos(mode, keys) = 0;
        ASSERT_EQ(run_mode(mode, keys, data.data(), target, static_cast<int32_t>(in.size()),
                           state.data()),
                  0);
        EXPECT_EQ(to_hex(target, in.size()), to_hex(expected));
        if (has_iv(mode)) {
            EXPECT_EQ(to_hex(state), to_hex(chain));
        }
        EXPECT_EQ(stream_pos(mode, keys), 0);
    }
}

void check_vector(Mode encrypt, Mode decrypt, bool to_ciphertext, const Bytes &key, const Bytes &iv,
                  const Bytes &plaintext, const Bytes &ciphertext) {
    Keys keys;
    expand(keys, key);
    const Mode mode = to_ciphertext ? encrypt : decrypt;
    const Bytes chain = has_iv(mode) ? expected_chain(encrypt, iv, plaintext, ciphertext) : Bytes{};
    if (to_ciphertext) {
        check_direction(mode, keys, iv, plaintext, ciphertext, chain);
    } else {
        check_direction(mode, keys, iv, ciphertext, plaintext, chain);
    }
}

class PublishedVectors : public PathTest {};

TEST_P(PublishedVectors, Sp800_38aExamplesOfEveryMode) {
    const Sp800_38a &sp = sp800_38a();
    const Bytes &plaintext = sp.plaintext;
    for (const SpExample &example : sp.examples) {
        SCOPED_TRACE(example.section);
        const Bytes &key = sp.keys[example.key_index];
        const Bytes &iv = example.encrypt == Mode::ctr ? sp.counter : sp.iv;
        const Bytes &ciphertext = example.ciphertext;
        Keys keys;
        expand(keys, key);
        expect_path(keys);
        check_vector(example.encrypt, example.decrypt, true, key, iv, plaintext, ciphertext);
        check_vector(example.encrypt, example.decrypt, false, key, iv, plaintext, ciphertext);
    }
    if (engine()) {
        EXPECT_GT(via_model_record().operations, 0u);
    }
}

struct NistFileMode {
    const char *folder, *prefix;
    Mode encrypt, decrypt;
};

TEST_P(PublishedVectors, NistFilesForCbcCfb128AndOfb) {
    const NistFileMode modes[] = {{"CBC", "CBC", Mode::cbc_encrypt, Mode::cbc_decrypt},
                                  {"CFB", "CFB128", Mode::cfb_encrypt, Mode::cfb_decrypt},
                                  {"OFB", "OFB", Mode::ofb, Mode::ofb}};
    size_t records = 0;
    for (const NistFileMode &m : modes) {
        for (const char *kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
            for (const char *bits : {"128", "192", "256"}) {
                const std::string file =
                    std::string(m.folder) + "/" + m.prefix + kind + bits + ".rsp";
                SCOPED_TRACE(file);
                for (const NistVector &v : read_nist_file(file)) {
                    SCOPED_TRACE(::testing::Message() << "COUNT " << v.count);
                    check_vector(m.encrypt, m.decrypt, v.encrypt, v.key, v.iv, v.plaintext,
                                 v.ciphertext);
                    ++records;
                }
            }
        }
    }
    EXPECT_GT(records, 1000u);
}

// RFC 3686's examples; the IV field is the whole initial counter block and
// the messages end in partial blocks.
TEST_P(PublishedVectors, CtrFiles) {
    for (const char *file : {"CTR/aes-128-ctr.txt", "CTR/aes-192-ctr.txt", "CTR/aes-256-ctr.txt"}) {
        SCOPED_TRACE(file);
        for (const NistVector &v : read_nist_file(file)) {
            SCOPED_TRACE(::testing::Message() << "COUNT " << v.count);
            Keys keys;
            expand(keys, v.key);
            const Bytes &in = v.encrypt ? v.plaintext : v.ciphertext;
            const Bytes &expected = v.encrypt ? v.ciphertext : v.plaintext;
            Bytes out(in.size());
            Bytes counter = v.iv;
            ASSERT_EQ(aes_ctr_crypt(in.data(), out.data(), static_cast<int32_t>(in.size()),
                                    counter.data(), ctr_increment, &keys.enc),
                      0);
            EXPECT_EQ(to_hex(out), to_hex(expected));
            EXPECT_EQ(keys.enc.stream_pos, in.size() % 16);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PublishedVectors, ::testing::Bool(), path_name);

}  // namespace
