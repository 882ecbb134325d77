#pragma once
// Reads of test records that fail the test instead of crashing the program: an empty list or a
// missing row would otherwise take every other test of the program down with it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"

namespace zerva::testing {

// The last element of a JSON list; a test failure and null when there is none.
inline Json last_of(const Json& list, const std::string& what = "list") {
    if (!list.is_array() || list.empty()) {
        ADD_FAILURE() << what << " has no last element: " << list.dump();
        return Json();
    }
    return list.back();
}

// The last element of a list of records; a test failure and a default value when there is none.
template <class T>
T last_of(const std::vector<T>& list, const std::string& what = "list") {
    if (list.empty()) {
        ADD_FAILURE() << what << " is empty";
        return T{};
    }
    return list.back();
}

// Row `index` of an exchange answer's `result.list`; a test failure and null when it is missing.
inline Json result_row(const Json& answer, std::size_t index = 0) {
    const Json* list = nullptr;
    if (answer.is_object() && answer.contains("result") && answer["result"].is_object() &&
        answer["result"].contains("list")) {
        list = &answer["result"]["list"];
    }
    if (list == nullptr || !list->is_array() || list->size() <= index) {
        ADD_FAILURE() << "no row " << index << " in " << answer.dump();
        return Json();
    }
    return (*list)[index];
}

}  // namespace zerva::testing
