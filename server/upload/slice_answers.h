#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include "server/http/http.h"

namespace plovarin {

// The answers to the slices of a file sent in several requests. Each tells the bytes held from
// the start as `received`, so the client knows where to go on from.

// The disk can't take the file: what it needs and what is left, in Go (507).
Response disk_full(std::uint64_t needed, std::uint64_t left, std::uint64_t received);
// The slice is held (200).
Response slice_held(std::uint64_t received);
// The slice is not where the upload stands, or its bytes are another request's (409).
Response slice_conflict(std::uint64_t received);
// A slice that runs past the file's total (400).
Response slice_invalid(std::uint64_t received);
// The bytes could not be written (500).
Response slice_error(const std::string& name, const std::error_code& ec, std::uint64_t received);
// The file is on the PC: `results` gives it by its id as a one-request upload's answer would,
// `again` when this request brought nothing new.
Response slice_published(const std::string& id, const std::string& name, std::uint64_t total, bool again);
// Another file under a finished upload's id: it starts from 0 (409).
Response id_reused();
// The table of unfinished uploads is full of uploads being written (503).
Response too_many_unfinished();

}  // namespace plovarin
