#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

// Reads and changes the image lines of a compose file by scanning its lines, so that everything
// else the owner wrote (comments, quoting, key order, indentation, anchors, CRLF line ends)
// stays byte for byte. The scanner knows the block layout only ("services", one key per
// service, its settings below); it resolves no anchors, merges, flow mappings or list forms.
namespace keldra::appbackup {

using ImageMap = std::map<std::string, std::string>;

// The image of every service found (the last image line of a service wins).
ImageMap ComposeImages(std::string_view text);

struct Rewritten {
  std::string text;
  std::vector<std::string> missing;  // services of the map with no image line in the text
};
// Replaces the value of every image line of the services in `images`.
Rewritten RewriteImages(std::string_view text, const ImageMap& images);

// Refuses an image reference that would change more than the value of its line: empty, or
// holding white space, a control character, a quote or "#".
Status CheckImageRef(std::string_view image);

// Rewrites the file when at least one service of `images` has an image line in it, keeping
// the previous text in "<path>.bak" with the file's permission bits; returns the services not
// found. Every image is checked with CheckImageRef before anything is written.
Result<std::vector<std::string>> RewriteComposeFile(const std::string& path,
                                                    const ImageMap& images);

}  // namespace keldra::appbackup
