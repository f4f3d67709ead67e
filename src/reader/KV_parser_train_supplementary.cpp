/*
 * Extends the train table with the supplementary per-train prints. The supplementary rows are
 * turned into a table indexed by time and train. In IP files four power columns are converted from
 * watts to kilowatts. The table is then outer-joined onto TRA. Each joined row gets the train
 * length of its train type from `form9_df`, and the per-train and energy-balance columns are
 * derived from that length. A missing `form9_df` throws before the store is read.
 */
#include "KV_parser_train_supplementary.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "KV_parser.h"
#include "KV_parser_common.h"

namespace kv {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Train length by train type, from form9_df (indexed by train_type, or
// holding it as a column).
std::map<double, double> train_lengths(const Table& form9) {
    const Column& types = form9.has_level("train_type") ? form9.level("train_type") : form9.column("train_type");
    const Column& lengths = form9.column("train_length");
    std::map<double, double> out;
    for (std::size_t r = 0; r < form9.rows(); ++r)
        if (!std::isnan(types.real(r))) out[types.real(r)] = lengths.real(r);
    return out;
}

std::vector<double> product(const Column& a, const Column& b) {
    std::vector<double> out(a.size());
    // A missing value in either column gives a missing product.
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = a.real(r) * b.real(r);
    return out;
}

}  // namespace

Table add_train_sup(Table tra, PrintRows& sup_rows, const Meta& meta) {
    const Table* form9 = meta_table(meta, "form9_df");
    if (!form9)
        throw ReaderError(with_file_name(
            "Cannot read the train supplementary prints: the train lengths of Form 9 are not available"));

    Table sup = sup_rows.to_table({"Train_Number", "Route_Number", "Train_Type_Number"}, {"Time", "Train_Number"});
    // Dropped so that after the join the type number comes from TRA alone.
    sup.drop_columns({"Route_Number", "Train_Type_Number"});
    if (meta_text(meta, "ses_version") == "IP") {
        // Watts per train become kilowatts per train.
        for (const char* name : {"Auxilaries", "Propulsion_3rd_Rail", "Regenerated_3rd_Rail", "From_Flywheel_TRA"}) {
            if (!sup.has_column(name)) continue;
            Column& c = sup.column(name);
            // The column may hold whole numbers as 64-bit integers, so it is made real before the
            // division.
            c.to_real();
            for (double& v : c.values<double>()) v /= 1000.0;
        }
    }

    Table out = outer_join(tra, sup);
    out.set_name("TRA");

    std::map<double, double> lengths = train_lengths(*form9);
    const Column& types = out.column("Train_Type_Number");
    // A type with no Form 9 entry keeps NaN, so every column derived from the length is missing
    // for that row.
    std::vector<double> length(out.rows(), kNaN);
    for (std::size_t r = 0; r < length.size(); ++r) {
        double type = types.real(r);  // missing for a train printed only in the supplementary lines
        if (std::isnan(type)) continue;
        auto it = lengths.find(type);
        if (it != lengths.end()) length[r] = it->second;
    }

    // Every derived column is computed before any is added: adding a column
    // may move the others.
    Column len = Column::reals("Train_Length_KV", std::move(length));
    std::vector<double> propul = product(out.column("Propul_Sens"), len);
    std::vector<double> aux_sens = product(out.column("Aux_Sens"), len);
    std::vector<double> aux_latent = product(out.column("Aux_Latent"), len);
    const Column& accel = out.column("Accel_Grid");
    const Column& mech = out.column("Mech");
    std::vector<double> energy(out.rows());
    // For example, Propul_Sens 2.0 × length 100 = 200, minus Accel_Grid 50 and Mech 30, gives 120.
    for (std::size_t r = 0; r < energy.size(); ++r) energy[r] = propul[r] - accel.real(r) - mech.real(r);

    out.add_column(std::move(len));
    out.add_column(Column::reals("Propul_Sens_per_Train_KV", std::move(propul)));
    out.add_column(Column::reals("Aux_Sens_per_Train_KV", std::move(aux_sens)));
    out.add_column(Column::reals("Aux_Latent_per_Train_KV", std::move(aux_latent)));
    out.add_column(Column::reals("Calculated_Energy_KV", std::move(energy)));
    return out;
}

}  // namespace kv
