#include "http/client/client.hpp"
