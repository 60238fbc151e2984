// depthwatch-eval: the people pipeline's accuracy on simulated scenarios with ground truth.
#include "tools/people_eval.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

// Turns the command line into a list of scenarios, runs them in order, prints the figures of each
// and adds their counts to a total that the optional minimum is tested against. Scenarios come
// from folders, plus at most one assembled from separate file options. Bad usage, unreadable input
// or a failed run ends the program at once with status 2, before any overall figures; status 1 is
// kept for a missed minimum, so a calling script can tell the two apart.
static const char* const Usage =
    "Usage: depthwatch-eval [--min-counting F] [--trace FOLDER] SCENARIO... \n"
    "       depthwatch-eval [--min-counting F] [--trace FOLDER] --config FILE --truth FILE\n"
    "                       --capture FILE [--capture FILE ...] [--name NAME]\n"
    "Plays each scenario's captures (one per camera, camera n into SENSOR_00n) through the\n"
    "frame pipeline with the scenario's configuration, and compares the people and zone\n"
    "counts with the simulator's truth file. A SCENARIO folder holds config.json, truth.csv\n"
    "and camera1.bin, camera2.bin, ... Prints the figures per scenario and overall; with\n"
    "--min-counting, exits 1 when the overall counting accuracy (the least of the entry and\n"
    "exit precisions and recalls) is below F or cannot be measured. --trace writes each\n"
    "scenario's people, counts and events frame by frame into FOLDER/NAME.trace.csv.\n";

int main(int argc, char** argv) {
    std::vector<EvalScenario> scenarios;
    EvalScenario named;
    // NaN means that no minimum was given; 0 could not serve, being a valid threshold.
    double minCounting = std::nan("");
    std::string traceFolder;
    std::string error;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--help" || argument == "-h") {
            std::fputs(Usage, stdout);
            return 0;
        }
        // Checked once for all options, so the branches below can take argv[++i] without running
        // past the end. Help is handled earlier because it takes no value.
        if (argument.starts_with("--") && !hasValue) {
            std::fprintf(stderr, "depthwatch-eval: %s needs a value\n%s", argv[i], Usage);
            return 2;
        }
        if (argument == "--min-counting") {
            char* end = nullptr;
            minCounting = std::strtod(argv[++i], &end);
            // The range test is written as a negation so that "nan", which strtod accepts, is
            // refused too: its comparisons are false. Trailing text such as "0.9x" leaves end on
            // the x and is refused as well.
            if (*end != '\0' || !(minCounting >= 0 && minCounting <= 1)) {
                std::fprintf(stderr, "depthwatch-eval: --min-counting takes 0 to 1\n");
                return 2;
            }
        } else if (argument == "--trace") {
            traceFolder = argv[++i];
        } else if (argument == "--config") {
            named.configPath = argv[++i];
        } else if (argument == "--truth") {
            named.truthPath = argv[++i];
        } else if (argument == "--capture") {
            named.captures.emplace_back(argv[++i]);
        } else if (argument == "--name") {
            named.name = argv[++i];
        } else if (argument.starts_with("--")) {
            std::fprintf(stderr, "depthwatch-eval: unknown option %s\n%s", argv[i], Usage);
            return 2;
        } else {
            EvalScenario scenario;
            // Folders are loaded while parsing, so a bad one stops the program before any scenario
            // has run.
            if (!ScenarioFromFolder(argv[i], scenario, error)) {
                std::fprintf(stderr, "ERROR: %s\n", error.c_str());
                return 2;
            }
            scenarios.push_back(scenario);
        }
    }
    // Any one of the three file options demands the other two; a name by itself does not start a
    // scenario.
    if (!named.configPath.empty() || !named.truthPath.empty() || !named.captures.empty()) {
        if (named.configPath.empty() || named.truthPath.empty() || named.captures.empty()) {
            std::fprintf(stderr, "depthwatch-eval: --config, --truth and --capture go together\n");
            return 2;
        }
        if (named.name.empty()) {
            named.name = "scenario";
        }
        // Added after the loop, so this scenario runs last wherever its options stood among the
        // folders.
        scenarios.push_back(named);
    }
    if (scenarios.empty()) {
        std::fputs(Usage, stderr);
        return 2;
    }
    EvalCounts overall;
    std::vector<std::string> zoneNames; // the first scenario's; overall, zones go by number
    for (const EvalScenario& scenario : scenarios) {
        EvalResult result;
        if (!RunScenario(scenario, result, error)) {
            std::fprintf(stderr, "ERROR: %s: %s\n", scenario.name.c_str(), error.c_str());
            return 2;
        }
        std::printf("scenario %s: %d camera(s), people source \"%s\"\n%s", scenario.name.c_str(),
                    result.cameras, result.peopleSource.c_str(),
                    FormatFigures(result.counts, result.zoneNames).c_str());
        if (!traceFolder.empty()) {
            // The folder has to exist already, since opening an ofstream creates the file but no
            // directories.
            const std::string path = traceFolder + "/" + scenario.name + ".trace.csv";
            std::ofstream file(path, std::ios::binary);
            file << TraceText(result);
            // The flush pushes buffered text out before the test, so a failed open and a failed
            // write are both caught here.
            if (!file.flush()) {
                std::fprintf(stderr, "ERROR: cannot write %s\n", path.c_str());
                return 2;
            }
        }
        // The overall figures are computed from these accumulated counts, not by averaging the
        // figures of the scenarios.
        AddCounts(result.counts, overall);
        if (zoneNames.empty()) {
            zoneNames = result.zoneNames;
        }
    }
    std::printf("overall, %zu scenario(s):\n%s", scenarios.size(),
                FormatFigures(overall, zoneNames).c_str());
    std::fflush(stdout);
    if (!std::isnan(minCounting)) {
        const double counting = ComputeFigures(overall).countingAccuracy;
        // NaN needs its own test because NaN < minCounting is false and would pass. With a minimum
        // of 0.9, a result of 0.88 fails and exactly 0.9 passes.
        if (std::isnan(counting) || counting < minCounting) {
            std::printf("FAILED: counting accuracy %.4f is below %.4f\n", counting, minCounting);
            return 1;
        }
        std::printf("counting accuracy %.4f meets %.4f\n", counting, minCounting);
    }
    return 0;
}
