#pragma once

#include <nlohmann/json.hpp>

#include <QByteArray>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QSettings;

namespace qev {

// The user defaults: typed values under "qev.*" keys in an INI file. Reads are strict:
// a value stored as text that is not a number is not a number, and not a Bool either.
// JSON values are stored as compact UTF-8 bytes. Thread-safe.
class UserDefaults {
public:
    // The file at Paths::userDefaultsFile().
    UserDefaults();
    explicit UserDefaults(const std::filesystem::path& file);
    ~UserDefaults();

    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    const std::filesystem::path& file() const { return file_; }

    bool contains(const std::string& key) const;
    void remove(const std::string& key);

    // None when missing or not of that type.
    std::optional<double> doubleValue(const std::string& key) const;
    std::optional<int64_t> integerValue(const std::string& key) const;  // whole numbers only
    std::optional<bool> boolValue(const std::string& key) const;        // true/false or a number
    std::optional<std::string> stringValue(const std::string& key) const;
    std::optional<QByteArray> dataValue(const std::string& key) const;
    // The bytes stored under `key` parsed as JSON; none when missing or not JSON.
    std::optional<nlohmann::json> jsonValue(const std::string& key) const;

    void set(const std::string& key, double value);
    void set(const std::string& key, int64_t value);
    void set(const std::string& key, int value) { set(key, int64_t(value)); }
    void set(const std::string& key, bool value);
    void set(const std::string& key, const std::string& value);
    void set(const std::string& key, const char* value) { set(key, std::string(value)); }
    void setData(const std::string& key, const QByteArray& bytes);
    // Stores the compact UTF-8 text of `value` as bytes. False (and nothing stored) when the
    // value cannot be serialised (JSON has no non-finite numbers).
    bool setJSON(const std::string& key, const nlohmann::json& value);

    // Writes pending changes to the file.
    void sync();

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::unique_ptr<QSettings> settings_;
};

}  // namespace qev
