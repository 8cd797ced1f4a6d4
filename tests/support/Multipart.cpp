/*
 * Cuts a multipart/form-data body held in memory into its parts and looks parts up by name. The
 * boundary comes from the Content-Type value, then one loop walks the body from delimiter to
 * delimiter, reading a part's headers and data on each pass. Malformed input gives an empty
 * vector, so parts gathered before the bad spot are dropped too.
 */
#include "tests/support/Multipart.h"

#include <cctype>
#include <sstream>

namespace ZefTest {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value of `key="..."` (or key=token) in a header value; empty when absent.
std::string parameter(const std::string& header, const std::string& key) {
    // The search runs on a lower-case copy of equal length, so its offsets also fit `header`, from
    // which the value is cut with its case intact.
    const std::string low = lower(header);
    size_t at = 0;
    while ((at = low.find(key + "=", at)) != std::string::npos) {
        // Only a whole parameter name: "name=" must not match inside "filename=".
        if (at == 0 || low[at - 1] == ';' || low[at - 1] == ' ') break;
        // Steps past this false hit, or find() would return it again without end.
        at += key.size();
    }
    if (at == std::string::npos) return std::string();
    size_t start = at + key.size() + 1;
    if (start < header.size() && header[start] == '"') {
        const size_t end = header.find('"', start + 1);
        // A quote that is never closed counts as an absent parameter.
        return end == std::string::npos ? std::string() : header.substr(start + 1, end - start - 1);
    }
    size_t end = header.find(';', start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::vector<MultipartPart> splitMultipart(const std::string& contentTypeHeader, const std::string& body) {
    if (lower(contentTypeHeader).find("multipart/form-data") != 0) return {};
    const std::string boundary = parameter(contentTypeHeader, "boundary");
    if (boundary.empty()) return {};
    const std::string delimiter = "--" + boundary;

    std::vector<MultipartPart> parts;
    size_t pos = body.find(delimiter);
    if (pos != 0) return {};
    for (;;) {
        pos += delimiter.size();
        // pos is at most body.size() here, because the delimiter was just found in front of it, so
        // compare() cannot throw on a cut-off body.
        if (body.compare(pos, 2, "--") == 0) return parts;  // closing delimiter
        if (body.compare(pos, 2, "\r\n") != 0) return {};
        pos += 2;
        const size_t headerEnd = body.find("\r\n\r\n", pos);
        if (headerEnd == std::string::npos) return {};
        MultipartPart part;
        std::istringstream headers(body.substr(pos, headerEnd - pos));
        std::string line;
        while (std::getline(headers, line)) {
            // getline() splits at the LF and leaves the CR on the line.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string name = lower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (name == "content-disposition") {
                part.name = parameter(value, "name");
                part.fileName = parameter(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        const size_t dataStart = headerEnd + 4;
        // Data may itself hold CRLFs; it ends where a CRLF is followed by the delimiter. That CRLF
        // is not part of the data, and an empty part gives next == dataStart.
        const size_t next = body.find("\r\n" + delimiter, dataStart);
        if (next == std::string::npos) return {};
        part.data = body.substr(dataStart, next - dataStart);
        parts.push_back(std::move(part));
        // Skips the CRLF so that pos is on the delimiter's first dash, as the top of the loop
        // expects.
        pos = next + 2;
    }
}

// The pointer refers into `parts` and is good while that vector lives unchanged.
const MultipartPart* findPart(const std::vector<MultipartPart>& parts, const std::string& name) {
    for (const MultipartPart& part : parts) {
        if (part.name == name) return &part;
    }
    return nullptr;
}

}  // namespace ZefTest
