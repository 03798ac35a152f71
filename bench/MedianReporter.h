// The console table as usual, remembering each benchmark's real time: the median when there are
// repetitions, else the single run's time. The benchmark programs print their ratios from it.
#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zorvane::bench {

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            const double ms = r.GetAdjustedRealTime();  // every benchmark reports milliseconds
            if (r.run_type == Run::RT_Aggregate) {
                if (r.aggregate_name == "median") median_[name] = ms;
            } else {
                single_[name] = ms;
            }
        }
    }
    /// Real time in milliseconds of "function" or "function/args", or a negative value when
    /// that benchmark did not run.
    double time(const std::string& name) const {
        if (auto it = median_.find(name); it != median_.end()) return it->second;
        if (auto it = single_.find(name); it != single_.end()) return it->second;
        return -1;
    }

  private:
    std::map<std::string, double> median_, single_;
};

}  // namespace zorvane::bench
