#pragma once

#include <string>
#include <vector>

namespace ZefTest {

// One part of a recorded multipart/form-data body.
struct MultipartPart {
    std::string name;
    std::string fileName;     // empty for a plain field
    std::string contentType;  // empty when the part names none
    std::string data;
};

// Splits a form body by the boundary of its Content-Type header value. Empty when the header
// names no boundary or the body is not a well-formed form.
std::vector<MultipartPart> splitMultipart(const std::string& contentTypeHeader, const std::string& body);

// The first part of that name, or null.
const MultipartPart* findPart(const std::vector<MultipartPart>& parts, const std::string& name);

}  // namespace ZefTest
