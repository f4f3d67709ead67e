// Conversion of workbook values between SI and IP units.
#include <gtest/gtest.h>

#include "dravel_detail.h"
#include "workbook_builder.h"

namespace kv::detail {
namespace {

struct ConversionCase {
    SesVersion version;
    const char* unit;
    Value in;
    Value out;
};

// The expected outputs keep the input's significant digits plus two, as traced here: 1 shows one
// digit and gives 3.28 with three, 20 shows two and gives 68.24 with four, 200 shows three and
// gives 423780 with five. The same rule runs through round_to_sig_digits_from_original below.
TEST(ConvertInputUnits, KeepsThePrecisionTheUserTyped) {
    const ConversionCase cases[] = {
        {SesVersion::SI_TO_IP, "m_ft", 1, 3.28},  // one significant digit in, three out
        {SesVersion::SI_TO_IP, "m_ft", 0.5, 1.64},
        {SesVersion::IP_TO_SI, "m_ft", 5, 1.52},
        {SesVersion::SI_TO_IP, "W_Btu/hr", 2, 6.82},
        {SesVersion::SI_TO_IP, "W_Btu/hr", 20, 68.24},  // trailing zeros of a whole number count
        {SesVersion::SI_TO_IP, "m^3/s_cfm", 200, 423780.0},
        {SesVersion::SI_TO_IP, "C_F", 25, 77.0},
        {SesVersion::SI_TO_IP, "C_F", 21.5, 70.7},
        {SesVersion::IP_TO_SI, "C_F", 77, 25.0},
        {SesVersion::SI_TO_IP, "C_F", 0, 32.0},
        {SesVersion::SI_TO_IP, "C_F_Not_Zero", 0, 0},  // 0 means no value given
        {SesVersion::IP_TO_SI, "C_F_Not_Zero", 0, 0},
        {SesVersion::SI_TO_IP, "C_F_Not_Zero", 25, 77.0},
        {SesVersion::SI_TO_IP, "C_F_Increment", 10, 18.0},
        {SesVersion::SI_TO_IP, "1", 1.23456, 1.23456},
        {SesVersion::SI_TO_IP, "m_ft", "NA", "NA"},  // texts pass unchanged
        {SesVersion::SI_TO_IP, "m_ft", Value(), Value()},
        {SesVersion::SI_TO_IP, "m_ft", true, 3.28},  // a logical value counts as 1
        {SesVersion::SI_TO_IP, "no_such_unit", 2.5, 2.5},
    };
    // Each case converts a one-field line against a one-entry unit list, so exactly one value must
    // come back.
    for (const auto& c : cases) {
        UnitList units{c.unit};
        std::vector<Value> got = convert_input_units({c.in}, units, c.version);
        ASSERT_EQ(got.size(), 1u);
        // An expected real accepts any numeric result and compares it within a few ulps; texts,
        // none and other kinds must match exactly.
        if (c.out.is_real()) {
            ASSERT_TRUE(got[0].is_number()) << c.unit << " " << c.in.repr();
            EXPECT_DOUBLE_EQ(got[0].as_number(), c.out.as_real()) << c.unit << " " << c.in.repr();
        } else {
            EXPECT_EQ(got[0], c.out) << c.unit << " " << c.in.repr();
        }
    }
}

// Three units for five fields: "m_ft" turns the first 1 into 3.28, "1" leaves the second alone,
// "m^2_ft^2" gives 10.8, the none stays none, and the fifth field, past the end of the list, stays
// 1 unchanged.
TEST(ConvertInputUnits, AppliesEachEntryOfTheListToItsField) {
    std::vector<Value> got =
        convert_input_units({1, 1, 1, Value(), 1}, {"m_ft", "1", "m^2_ft^2"}, SesVersion::SI_TO_IP);
    EXPECT_EQ(got, (std::vector<Value>{3.28, 1, 10.8, Value(), 1}));
}

// The digits the reference shows plus the third argument set how many are kept: 200 shows three,
// so 123.456 becomes 123; 0.0015 shows two, giving 120; 1e-5 shows one, plus one extra, again 120;
// -1 shows one, plus two, giving -3.28.
TEST(RoundToSigDigitsFromOriginal, CountsTheDigitsTheReferenceShows) {
    EXPECT_DOUBLE_EQ(round_to_sig_digits_from_original(123.456, 200, 0), 123.0);
    EXPECT_DOUBLE_EQ(round_to_sig_digits_from_original(123.456, 0.0015, 0), 120.0);
    EXPECT_DOUBLE_EQ(round_to_sig_digits_from_original(123.456, 1e-5, 1), 120.0);
    EXPECT_DOUBLE_EQ(round_to_sig_digits_from_original(0.000123456, 12.5, 0), 0.000123);
    EXPECT_DOUBLE_EQ(round_to_sig_digits_from_original(-3.28084, -1, 2), -3.28);
    EXPECT_EQ(round_to_sig_digits_from_original(0, 5, 2), 0);
}

TEST(JetFans, ThrustBecomesAFlowWithTheVelocitysPrecision) {
    // 1000 N at 30 m/s in air of 1.2 kg/m3: 27.78 m3/s, 58858 cfm, kept to 2 + 2 digits.
    EXPECT_DOUBLE_EQ(thrust_2_cfm(1000, 30, 1.2), 58860);
    // On a Form_7C line, field 0 becomes the flow from thrust_2_cfm and field 2 the velocity (30
    // m/s is 5905.5 ft/min, kept to four digits as 5906). The density field is emptied and a
    // number in field 6 is written as 0.
    std::vector<Value> line =
        convert_input_units({1000, 0.9, 30, 1, 1, 1.2, 5}, form_si_2_ip("Form_7C"), SesVersion::SI_TO_IP);
    EXPECT_EQ(line, (std::vector<Value>{58860.0, 0.9, 5906.0, 1, 1, Value(), 0}));
    // The last entry is written as 0 only when the cell holds a number.
    line = convert_input_units({1000, 0.9, 30, 1, 1, 1.2, Value()}, form_si_2_ip("Form_7C"), SesVersion::SI_TO_IP);
    EXPECT_TRUE(line[6].is_none());
}

TEST(JetFans, FlowBecomesAThrustInAmbientAir) {
    const double rho = ambient_density(60, 30);
    EXPECT_NEAR(rho, 1.2258, 1e-4);
    // 10 m/s and 10 m3/s in ambient air: a thrust of 100 rho, not rounded.
    EXPECT_NEAR(cfm_2_thrust(21188.8, 1968.504, rho), rho * 100, 1e-9);
    // From IP to SI the ambient density must be passed in; 1968.504 ft/min comes back as exactly
    // 10 m/s.
    std::vector<Value> line = convert_input_units({21188.8, 0.9, 1968.504, 1, 1, 0.075, 0}, form_si_2_ip("Form_7C"),
                                                  SesVersion::IP_TO_SI, rho);
    ASSERT_EQ(line.size(), 6u);  // the seventh and eighth fields stay empty
    EXPECT_NEAR(line[0].as_number(), rho * 100, 1e-9);
    EXPECT_EQ(line[2], Value(10.0));
    // Field 5 holds the ambient density passed in, not the 0.075 of the input.
    EXPECT_EQ(line[5], Value(rho));
}

TEST(JetFans, AZeroVelocityCannotBeConverted) {
    // A zero velocity raises ConversionError, which names field 2 and gives a readable reason.
    try {
        convert_input_units({1000, 0.9, 0, 1, 1, 1.2}, form_si_2_ip("Form_7C"), SesVersion::SI_TO_IP);
        FAIL() << "expected an error";
    } catch (const ConversionError& e) {
        EXPECT_EQ(e.field(), 2u);
        EXPECT_STREQ(e.what(), "the jet fan's velocity is 0, so its thrust cannot be turned into a flow");
    }
    // The reverse direction without an ambient density argument is also an error.
    EXPECT_THROW(convert_input_units({1000, 0.9, 30, 1, 1, 1.2}, form_si_2_ip("Form_7C"), SesVersion::IP_TO_SI),
                 ConversionError);  // no ambient density known
}

// "IP" parses to a setting that writes IP, while lower-case "si" is refused with DravelError.
TEST(SesVersion, OnlyTheFourSettingsAreAccepted) {
    EXPECT_EQ(parse_ses_version("SI_TO_IP"), SesVersion::SI_TO_IP);
    EXPECT_TRUE(writes_ip(parse_ses_version("IP")));
    EXPECT_FALSE(writes_ip(parse_ses_version("IP_TO_SI")));
    EXPECT_THROW(parse_ses_version("si"), DravelError);
}

}  // namespace
}  // namespace kv::detail
