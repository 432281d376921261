#pragma once

#include <cstdint>
#include <string>

namespace plovarin {

// A size in bytes as the transfer page writes it for a French reader: "512 o", "3,2 Ko",
// "45 Mo", "1,5 Go". Units of 1024; one decimal below 100 (dropped when it is 0), none from 100
// on, a comma for the decimal point and a narrow no-break space between thousands.
std::string french_size(std::uint64_t bytes);

}  // namespace plovarin
