// Builds ZIP packages for tests, hostile ones included, with libzip.
#pragma once

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvtest {

class ZipBuilder {
  public:
    // A file entry; `stored` keeps the bytes uncompressed, so tests can find
    // and damage them in the archive.
    ZipBuilder& File(const std::string& name, const std::string& content, bool stored = false) {
        entries_.push_back({name, content, Kind::File, stored});
        return *this;
    }
    ZipBuilder& Directory(const std::string& name) {
        entries_.push_back({name, "", Kind::Directory, false});
        return *this;
    }
    // A Unix link entry whose content is the link target.
    ZipBuilder& Symlink(const std::string& name, const std::string& target) {
        entries_.push_back({name, target, Kind::Symlink, false});
        return *this;
    }

    std::vector<char> Build() const {
        // libzip writes no file for an archive without entries: the bare end record is one.
        if (entries_.empty()) {
            std::vector<char> end(22, '\0');
            end[0] = 'P', end[1] = 'K', end[2] = 5, end[3] = 6;
            return end;
        }
        char path[] = "/tmp/orv-zip-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) throw std::runtime_error("mkstemp");
        close(fd);
        int error = 0;
        zip_t* archive = zip_open(path, ZIP_TRUNCATE, &error);
        if (!archive) throw std::runtime_error("zip_open");
        for (const Entry& e : entries_) {
            zip_int64_t index;
            if (e.kind == Kind::Directory) {
                index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            } else {
                zip_source_t* src =
                    zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
                index =
                    zip_file_add(archive, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
                if (index < 0) zip_source_free(src);
            }
            if (index < 0)
                throw std::runtime_error(std::string("zip add: ") + zip_strerror(archive));
            if (e.stored) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
            if (e.kind == Kind::Symlink)
                zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX,
                                                 static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
        }
        if (zip_close(archive) != 0) throw std::runtime_error("zip_close");
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        unlink(path);
        return bytes;
    }

    // Flips the first byte of `marker` inside an archive (a stored entry's content).
    static void Damage(std::vector<char>& archive, const std::string& marker) {
        std::string text(archive.begin(), archive.end());
        size_t at = text.find(marker);
        if (at == std::string::npos) throw std::runtime_error("marker not in archive");
        archive[at] ^= 0x01;
    }

  private:
    enum class Kind { File, Directory, Symlink };
    struct Entry {
        std::string name;
        std::string content;
        Kind kind;
        bool stored;
    };
    std::vector<Entry> entries_;
};

}  // namespace orvtest
