#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/http/http.h"

namespace plovarin {

// What the answer to one upload request says of its file parts, as they end: saved (with the
// name given and the size, or already on the PC under the part's id), skipped (a file input sent
// with nothing chosen) or lost (with why). `index` is the part's place among the request's file
// parts, `id` the id it came under (empty: none).
class UploadResults {
public:
    void saved(int index, const std::string& id, const std::string& name, std::uint64_t size,
               const std::filesystem::path& folder);
    // Already on the PC under `id`: counted as saved, with the name it has.
    void again(int index, const std::string& id, const std::string& name, std::uint64_t size);
    void skipped(int index);
    void lost(int index, const std::string& id, std::string text);
    // A part came under an id: the answers then give each part's result (`results`).
    void id_sent() { any_id_ = true; }

    int count() const { return count_; }
    // The folders files were saved in, each once.
    const std::vector<std::filesystem::path>& folders() const { return folders_; }

    // `answer` with each file part's result by its place in the request, for a client that sent
    // ids: only such a client reads them, and the others get the answers they always had.
    nlohmann::json with_results(nlohmann::json answer) const;
    // 200 when some file was saved (`files`, the names in order, lets the page show where each
    // went; `errors` names those lost on the way), else 400 "Aucun fichier transféré".
    Response answer() const;

private:
    nlohmann::json entry(int index, const std::string& id) const;

    int count_ = 0;
    std::vector<std::string> saved_;
    std::vector<std::filesystem::path> folders_;
    std::vector<std::string> errors_;
    bool any_id_ = false;
    nlohmann::json results_ = nlohmann::json::array();
};

}  // namespace plovarin
