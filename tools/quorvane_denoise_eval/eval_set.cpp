/*
 * Loads an evaluation set into memory. read_rows parses manifest.tsv into eval_clip rows, finding
 * each column by its header name. read can then trim the rows to a limit for each case, and reads
 * every noisy WAV and its clean WAV, bringing both to 48 kHz with to_48k_as_engine. A clean file
 * shared by several rows is decoded and resampled only once, through a cache keyed by its path.
 * Any failure stops reading at once and leaves a message in error.
 */
#include "tools/quorvane_denoise_eval/eval_set.h"

#include <sndfile.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/quorvane_resampler.h"

namespace {

// getline keeps empty fields between tabs but drops a trailing empty field. Rows that come out
// short are handled by the column lookup in read_rows.
std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string f;
    while (std::getline(in, f, '\t')) fields.push_back(f);
    return fields;
}

// Empty text and "-" count as absent. Text that stol cannot parse, or that overflows long, also
// gives fallback, while a number followed by other text, such as "12x", gives 12.
long number_or(const std::string& text, long fallback) {
    if (text.empty() || text == "-") return fallback;
    try {
        return std::stol(text);
    } catch (...) {
        return fallback;
    }
}

}  // namespace

bool read_wav(const std::string& path, std::vector<float>& out, int& rate, std::string& error) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        error = "cannot read " + path;
        return false;
    }
    // rate works both ways: 0 accepts whatever rate the file holds and stores it in rate, while a
    // nonzero rate must match exactly.
    if (info.channels != 1 || (rate != 0 && info.samplerate != rate)) {
        sf_close(file);
        error = path + " is not mono at " + std::to_string(rate) + " Hz";
        return false;
    }
    rate = info.samplerate;
    out.resize(static_cast<size_t>(info.frames));
    sf_readf_float(file, out.data(), info.frames);
    sf_close(file);
    return true;
}

// Pads x with zeros to whole 10 ms blocks of rate/100 samples and runs each block through one
// resampler, giving 480 samples per block. Example: at 16000 Hz the blocks are 160 samples, so
// 1000 samples become 7 blocks (1120 after padding) and 3360 output samples. At 48 kHz x is
// returned as it is, without padding.
std::vector<float> to_48k_as_engine(const std::vector<float>& x, int rate) {
    if (rate == EVAL_RATE) return x;
    const size_t in_block = static_cast<size_t>(rate / 100);
    const size_t blocks = (x.size() + in_block - 1) / in_block;
    std::vector<float> in(blocks * in_block, 0.0f);
    std::copy(x.begin(), x.end(), in.begin());
    std::vector<float> out(blocks * 480);
    quorvane_resampler resampler(rate, EVAL_RATE, 1, 480);
    for (size_t b = 0; b < blocks; ++b) resampler.process(&in[b * in_block], &out[b * 480]);
    return out;
}

bool eval_set::read_rows(const std::string& dir, std::string& error) {
    std::ifstream in(dir + "/manifest.tsv");
    if (!in) {
        error = "cannot read " + dir + "/manifest.tsv (build the set with tools/train/make_eval_set.py)";
        return false;
    }
    std::string line;
    std::getline(in, line);
    std::map<std::string, size_t> column;
    const std::vector<std::string> header = split_tabs(line);
    // If a header name appears twice, the column kept is the last one.
    for (size_t i = 0; i < header.size(); ++i) column[header[i]] = i;
    for (const char* needed : {"noisy", "clean", "noise_type", "snr_db"}) {
        if (!column.count(needed)) {
            error = dir + "/manifest.tsv has no column " + needed;
            return false;
        }
    }
    // Without a "case" column, case_name and rate keep their defaults of speech and 48 kHz.
    has_cases = column.count("case") > 0;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const std::vector<std::string> f = split_tabs(line);
        // A missing column, or a row too short to reach it, gives an empty string, which the check
        // below refuses for the four required fields.
        auto get = [&](const char* name) -> std::string {
            const auto at = column.find(name);
            return at != column.end() && at->second < f.size() ? f[at->second] : std::string();
        };
        eval_clip c;
        c.noisy_path = get("noisy");
        c.clean_path = get("clean");
        c.noise_type = get("noise_type");
        c.snr = get("snr_db");
        if (c.noisy_path.empty() || c.clean_path.empty() || c.noise_type.empty() || c.snr.empty()) {
            error = "malformed manifest line: " + line;
            return false;
        }
        if (has_cases) {
            c.case_name = get("case");
            // Optional columns fall back when absent: rate to 48000, step_at and
            // first_start/first_end to -1, and step_db to 0.
            c.rate = static_cast<int>(number_or(get("rate"), EVAL_RATE));
            c.step_at = number_or(get("step_at"), -1);
            c.step_db = static_cast<int>(number_or(get("step_db"), 0));
            c.first_start = number_or(get("first_start"), -1);
            c.first_end = number_or(get("first_end"), -1);
            c.reference = get("reference");
            if (c.reference == "-") c.reference.clear();
        }
        clips.push_back(std::move(c));
    }
    return true;
}

bool eval_set::read(const std::string& dir, size_t limit, std::string& error) {
    if (!read_rows(dir, error)) return false;
    if (limit > 0) {
        // The first `limit` clean files of each case, with every row that
        // needs them (step references come along with their clean file).
        std::map<std::string, std::vector<std::string>> kept;
        std::vector<eval_clip> subset;
        for (eval_clip& c : clips) {
            // Grouping by case name and rate limits rate rows at 8 kHz and at 16 kHz separately.
            // Step rows are keyed by their reference rather than their clean path.
            std::vector<std::string>& k = kept[c.case_name + "/" + std::to_string(c.rate)];
            const std::string key = c.case_name == "step" ? c.reference : c.clean_path;
            const bool known = std::find(k.begin(), k.end(), key) != k.end();
            if (!known && k.size() < limit) k.push_back(key);
            // Example with limit 1 and speech rows A, A, B: the first A is added and kept, the
            // second A is found and kept, and B is dropped because the group is already full. Rows
            // with no clean file always pass.
            if (c.clean_path == "-" || std::find(k.begin(), k.end(), key) != k.end()) subset.push_back(std::move(c));
        }
        clips = std::move(subset);
    }
    std::map<std::string, std::vector<float>> clean_cache;
    for (eval_clip& c : clips) {
        // Starting from the manifest's rate makes read_wav refuse a noisy or clean file at any
        // other rate.
        int rate = c.rate;
        if (!read_wav(dir + "/" + c.noisy_path, c.noisy, rate, error)) return false;
        c.noisy48 = to_48k_as_engine(c.noisy, c.rate);
        if (c.clean_path == "-") continue;
        // Each clip receives its own copy of the cached 48 kHz clean samples.
        auto found = clean_cache.find(c.clean_path);
        if (found == clean_cache.end()) {
            std::vector<float> s;
            if (!read_wav(dir + "/" + c.clean_path, s, rate, error)) return false;
            found = clean_cache.emplace(c.clean_path, to_48k_as_engine(s, c.rate)).first;
        }
        c.clean48 = found->second;
        // Both files go through the same block padding, so their lengths only need to fill the
        // same number of 10 ms blocks. At 16 kHz, for example, 1000 and 1100 samples both give 7
        // blocks and pass.
        if (c.clean48.size() != c.noisy48.size()) {
            error = c.noisy_path + " and " + c.clean_path + " differ in length";
            return false;
        }
    }
    return true;
}
