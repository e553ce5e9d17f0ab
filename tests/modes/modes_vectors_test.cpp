// Published examples: NIST SP 800-38A appendix F for every mode and key size,
// and NIST's CAVP files for CBC, CFB128 and OFB and the RFC 3686 CTR files,
// read at test time, on the software path and on the engine path.
#include <cstring>

#include "modes_support.h"
#include "via_ace_model.h"

namespace {

// The four plaintext blocks and keys shared by all examples of SP 800-38A.
const char *const SP_PLAINTEXT =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char *const SP_KEYS[3] = {"2b7e151628aed2a6abf7158809cf4f3c",
                                "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                                "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"};
const char *const SP_IV = "000102030405060708090a0b0c0d0e0f";
const char *const SP_COUNTER = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

struct SpExample {
    const char *name;  // appendix section of the encryption example
    Mode encrypt, decrypt;
    int key_index;
    const char *ciphertext;
};

const SpExample SP_EXAMPLES[] = {
    {"F.1.1", Mode::ecb_encrypt, Mode::ecb_decrypt, 0,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
    {"F.1.3", Mode::ecb_encrypt, Mode::ecb_decrypt, 1,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
     "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
    {"F.1.5", Mode::ecb_encrypt, Mode::ecb_decrypt, 2,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
     "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
    {"F.2.1", Mode::cbc_encrypt, Mode::cbc_decrypt, 0,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3", Mode::cbc_encrypt, Mode::cbc_decrypt, 1,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"F.2.5", Mode::cbc_encrypt, Mode::cbc_decrypt, 2,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    {"F.3.13", Mode::cfb_encrypt, Mode::cfb_decrypt, 0,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"F.3.15", Mode::cfb_encrypt, Mode::cfb_decrypt, 1,
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"F.3.17", Mode::cfb_encrypt, Mode::cfb_decrypt, 2,
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
    {"F.4.1", Mode::ofb, Mode::ofb, 0,
     "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
     "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
    {"F.4.3", Mode::ofb, Mode::ofb, 1,
     "cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401"
     "8d9a9aeac0f6596f559c6d4daf59a5f26d9f200857ca6c3e9cac524bd9acc92a"},
    {"F.4.5", Mode::ofb, Mode::ofb, 2,
     "dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d"
     "71ab47a086e86eedf39d1c5bba97c4080126141d67f37be8538f5a8be740e484"},
    {"F.5.1", Mode::ctr, Mode::ctr, 0,
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
     "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
    {"F.5.3", Mode::ctr, Mode::ctr, 1,
     "1abc932417521ca24f2b0459fe7e6e0b090339ec0aa6faefd5ccc2c6f4ce8e94"
     "1e36b26bd1ebc670d1bd1d665620abf74f78a7f6d29809585a97daec58c6b050"},
    {"F.5.5", Mode::ctr, Mode::ctr, 2,
     "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
     "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
};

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
    const Bytes plaintext = from_hex(SP_PLAINTEXT);
    for (const SpExample &example : SP_EXAMPLES) {
        SCOPED_TRACE(example.name);
        const Bytes key = from_hex(SP_KEYS[example.key_index]);
        const Bytes iv = from_hex(example.encrypt == Mode::ctr ? SP_COUNTER : SP_IV);
        const Bytes ciphertext = from_hex(example.ciphertext);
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
