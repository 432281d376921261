/*
 * Builds the JSON replies for sliced uploads, pairing an HTTP status with a French message and the
 * count the client resumes from. The functions hold no state and look nothing up: the caller
 * passes figures it read under the upload's lock, and the reply is only as current as those.
 * Refusals carry `success` false, and a `received` of 0 sends the client back to the first byte.
 */
#include "server/upload/slice_answers.h"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error_text.h"

namespace plovarin {

namespace {

// The French size of a disk figure in Go (GiB, as the system's file manager counts them), to a
// tenth: rounded up for what is needed and down for what is left, so the two never read alike.
std::string gigabytes(std::uint64_t bytes, bool round_up) {
    // Counted in tenths so that one whole number gives both digits: 1.23 GiB is 12.3 tenths,
    // rounded up to 13 ("1,3") or down to 12 ("1,2"). A single byte needed already reads "0,1".
    const double tenths = static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0) * 10.0;
    const auto n = static_cast<std::uint64_t>(round_up ? std::ceil(tenths) : std::floor(tenths));
    return std::to_string(n / 10) + "," + std::to_string(n % 10);
}

}  // namespace

Response disk_full(std::uint64_t needed, std::uint64_t left, std::uint64_t received) {
    return json_response(507, {{"success", false},
                               {"message", "Espace disque insuffisant sur le PC : il faut " + gigabytes(needed, true) +
                                               " Go, il reste " + gigabytes(left, false) + " Go"},
                               {"received", received}});
}

// Also the reply to a request with no bytes that only asks where the upload stands.
Response slice_held(std::uint64_t received) { return json_response(200, {{"success", true}, {"received", received}}); }

// Shares status 409 with id_reused(); here `received` is the offset to go on from, which need not
// be 0.
Response slice_conflict(std::uint64_t received) {
    return json_response(
        409, {{"success", false}, {"message", "Position inattendue dans le fichier envoyé"}, {"received", received}});
}

Response slice_invalid(std::uint64_t received) {
    return json_response(400, {{"success", false}, {"message", "Requête invalide"}, {"received", received}});
}

Response slice_error(const std::string& name, const std::error_code& ec, std::uint64_t received) {
    return json_response(500, {{"success", false},
                               {"message", "Impossible d'enregistrer " + name + " : " + error_text(ec)},
                               {"received", received}});
}

Response slice_published(const std::string& id, const std::string& name, std::uint64_t total, bool again) {
    nlohmann::json result = {{"index", 0}, {"id", id}, {"saved", name}, {"size", total}};
    // The key is left out rather than set to false when this request is the one that saved the
    // file.
    if (again) result["again"] = true;
    // `received` equals the total, so a client that follows it has nothing left to send. The
    // explicit array() calls keep `files` and `results` lists even with one element, whatever the
    // library would deduce from the braces.
    return json_response(200, {{"success", true},
                               {"message", "1 fichier(s) transféré(s) avec succès"},
                               {"count", 1},
                               {"files", nlohmann::json::array({name})},
                               {"received", total},
                               {"results", nlohmann::json::array({std::move(result)})}});
}

// The count is 0 because the caller also forgets the finished upload, so the same id can begin
// again as a new file.
Response id_reused() {
    return json_response(409, {{"success", false},
                               {"message", "Cet envoi est déjà terminé avec un autre fichier : il reprend du début"},
                               {"received", 0}});
}

Response too_many_unfinished() {
    return json_response(503, {{"success", false},
                               {"message", "Trop d'envois inachevés sur le PC : réessayez dans un moment"},
                               {"received", 0}});
}

}  // namespace plovarin
