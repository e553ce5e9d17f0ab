// The decrypting companion run as a program: the round trip from the tool's
// outputs, and one clear line on standard error for every kind of bad input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_runner.h"

namespace {

const std::string kTool = CFGCRYPT_TOOL;
const std::string kDecrypt = CFGCRYPT_DECRYPT;
const std::string kKey = "Given0Key1Text23";

// Encrypts a.cfg (content) with the tool into out/ under kKey.
void encrypt_with_tool(const ScratchDirectory &scratch, const Bytes &content) {
    write_bytes(scratch.path + "/a.cfg", content);
    ASSERT_EQ(run_program(kTool, {"-k", kKey, "-f", "a.cfg", "-p", "out"}, {scratch.path}).status,
              1);
}

Bytes content_across_chunks() {
    Bytes content(3 * 65536 + 7);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 131 + 7);
    return content;
}

struct RoundTripCase {
    std::string name;
    std::vector<std::string> key_args;
    bool to_file;
};

class CompanionRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CompanionRoundTrip, GivesBackTheInputWithItsPadding) {
    ScratchDirectory scratch;
    const Bytes content = content_across_chunks();
    encrypt_with_tool(scratch, content);
    std::vector<std::string> args = GetParam().key_args;
    if (GetParam().to_file) args.insert(args.end(), {"-o", "plain.cfg"});
    args.push_back("out/a.cfg");
    const RunResult run = run_program(kDecrypt, args, {scratch.path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    const Bytes plain =
        GetParam().to_file ? read_bytes(scratch.path + "/plain.cfg") : to_bytes(run.out);
    EXPECT_EQ(plain, padded(content));
    if (GetParam().to_file) {
        EXPECT_EQ(run.out, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CompanionRoundTrip,
                         testing::Values(
                             RoundTripCase{
                                 "WrappedKeyToStandardOutput", {"-w", "out/a_Security.enc"}, false},
                             RoundTripCase{"WrappedKeyToFile", {"-w", "out/a_Security.enc"}, true},
                             RoundTripCase{"KeyTextToStandardOutput", {"-k", kKey}, false},
                             RoundTripCase{"KeyTextToFile", {"-k", kKey}, true}),
                         [](const auto &info) { return info.param.name; });

TEST(Companion, HelpPrintsTheUsage) {
    const RunResult run = run_program(kDecrypt, {"-h"}, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Usage:\n", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("-w WRAPPED_KEY_FILE"), std::string::npos);
    EXPECT_EQ(run.err, "");
}

struct BadInput {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
};

void PrintTo(const BadInput &input, std::ostream *os) {
    *os << input.name;
}
void PrintTo(const RoundTripCase &trip, std::ostream *os) {
    *os << trip.name;
}

class CompanionBadInput : public testing::TestWithParam<BadInput> {};

// Each run starts from the tool's outputs for a 16-byte input, plus a few
// damaged files; nothing may be written to the named output.
TEST_P(CompanionBadInput, SaysWhyInOneLineAndFails) {
    ScratchDirectory scratch;
    encrypt_with_tool(scratch, to_bytes("interface eth0\n\n"));
    const Bytes encrypted = read_bytes(scratch.path + "/out/a.cfg");
    write_bytes(scratch.path + "/short.enc", Bytes(15, 'k'));
    write_bytes(scratch.path + "/long.enc", Bytes(17, 'k'));
    write_bytes(scratch.path + "/odd.cfg", Bytes(encrypted.begin(), encrypted.end() - 1));
    write_bytes(scratch.path + "/empty.cfg", {});
    std::vector<std::string> args = GetParam().args;
    args.insert(args.begin(), {"-o", "plain.cfg"});
    const RunResult run = run_program(kDecrypt, args, {scratch.path});
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "rorozoduvuzeru-decrypt: " + GetParam().err + "\n");
    EXPECT_FALSE(exists(scratch.path + "/plain.cfg"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompanionBadInput,
    testing::Values(BadInput{"KeyTextTooShort",
                             {"-k", "Given0Key1Text2", "out/a.cfg"},
                             1,
                             "the key text 'Given0Key1Text2' is not 16 letters and digits"},
                    BadInput{"KeyTextWithDash",
                             {"-k", "Given0Key1Text-3", "out/a.cfg"},
                             1,
                             "the key text 'Given0Key1Text-3' is not 16 letters and digits"},
                    BadInput{"WrappedKeyFileTooShort",
                             {"-w", "short.enc", "out/a.cfg"},
                             1,
                             "wrapped key file 'short.enc' is not 16 bytes long"},
                    BadInput{"WrappedKeyFileTooLong",
                             {"-w", "long.enc", "out/a.cfg"},
                             1,
                             "wrapped key file 'long.enc' is not 16 bytes long"},
                    BadInput{"WrappedKeyFileHoldingNoKey",
                             {"-w", "out/a.cfg", "out/a.cfg"},
                             1,
                             "wrapped key file 'out/a.cfg' holds no key under the master key"},
                    BadInput{"MissingWrappedKeyFile",
                             {"-w", "none.enc", "out/a.cfg"},
                             1,
                             "cannot open wrapped key file 'none.enc': No such file or directory"},
                    BadInput{"EncryptedFileNotWholeBlocks",
                             {"-k", kKey, "odd.cfg"},
                             1,
                             "encrypted file 'odd.cfg' is not a whole number of 16-byte blocks"},
                    BadInput{"EmptyEncryptedFile",
                             {"-k", kKey, "empty.cfg"},
                             1,
                             "encrypted file 'empty.cfg' is not a whole number of 16-byte blocks"},
                    BadInput{"MissingEncryptedFile",
                             {"-w", "out/a_Security.enc", "none.cfg"},
                             1,
                             "cannot open encrypted file 'none.cfg': No such file or directory"},
                    BadInput{"NoKey",
                             {"out/a.cfg"},
                             2,
                             "give exactly one of -w WRAPPED_KEY_FILE and -k AESKEY (see "
                             "rorozoduvuzeru-decrypt -h)"},
                    BadInput{"BothKeys",
                             {"-k", kKey, "-w", "out/a_Security.enc", "out/a.cfg"},
                             2,
                             "give exactly one of -w WRAPPED_KEY_FILE and -k AESKEY (see "
                             "rorozoduvuzeru-decrypt -h)"},
                    BadInput{"NoEncryptedFile",
                             {"-k", kKey},
                             2,
                             "no encrypted file given (see rorozoduvuzeru-decrypt -h)"},
                    BadInput{"OptionWithoutValue",
                             {"out/a.cfg", "-k"},
                             2,
                             "-k needs a value (see rorozoduvuzeru-decrypt -h)"}),
    [](const auto &info) { return info.param.name; });

}  // namespace
