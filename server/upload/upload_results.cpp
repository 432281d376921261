/*
 * Gathers the outcome of each file part and turns them into the JSON reply. Each outcome appends
 * one object to results_, in call order; saved and already present files also feed the count and
 * names, lost ones the errors. The count alone picks 200 or 400, so one saved file outweighs any
 * number of errors.
 */
#include "server/upload/upload_results.h"

#include <algorithm>
#include <utility>

namespace plovarin {

nlohmann::json UploadResults::entry(int index, const std::string& id) const {
    nlohmann::json e = {{"index", index}};
    if (!id.empty()) e["id"] = id;
    return e;
}

void UploadResults::saved(int index, const std::string& id, const std::string& name, std::uint64_t size,
                          const std::filesystem::path& folder) {
    ++count_;
    saved_.push_back(name);
    nlohmann::json e = entry(index, id);
    e["saved"] = name;
    e["size"] = size;
    results_.push_back(std::move(e));
    if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) folders_.push_back(folder);
}

// Unlike saved(), leaves folders_ alone.
void UploadResults::again(int index, const std::string& id, const std::string& name, std::uint64_t size) {
    ++count_;
    saved_.push_back(name);
    nlohmann::json e = entry(index, id);
    e["saved"] = name;
    e["size"] = size;
    e["again"] = true;
    results_.push_back(std::move(e));
}

// Neither counted nor an error: a request with only skipped parts gets 400 with an empty `errors`.
void UploadResults::skipped(int index) { results_.push_back({{"index", index}, {"skipped", true}}); }

void UploadResults::lost(int index, const std::string& id, std::string text) {
    nlohmann::json e = entry(index, id);
    // Copied, since the text is moved into errors_ below.
    e["error"] = text;
    results_.push_back(std::move(e));
    errors_.push_back(std::move(text));
}

nlohmann::json UploadResults::with_results(nlohmann::json answer) const {
    // results_ fills even without ids, so id_sent() may come after earlier outcomes and they still
    // appear.
    if (any_id_) answer["results"] = results_;
    return answer;
}

Response UploadResults::answer() const {
    if (count_ > 0) {
        nlohmann::json answer = {{"success", true},
                                 {"message", std::to_string(count_) + " fichier(s) transféré(s) avec succès"},
                                 {"count", count_},
                                 {"files", saved_}};
        if (!errors_.empty()) answer["errors"] = errors_;
        return json_response(200, with_results(std::move(answer)));
    }
    return json_response(
        400, with_results({{"success", false}, {"message", "Aucun fichier transféré"}, {"errors", errors_}}));
}

}  // namespace plovarin
