// The "Date" field's form: IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
#pragma once

#include <ctime>
#include <string>

namespace http {

std::string imfFixdate(std::time_t t);

// The current time in that form.
std::string httpDateNow();

}  // namespace http
