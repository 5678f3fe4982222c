/*
 * Converts the commands of the control connection to and from JSON. Reading goes from
 * parse_start_cmd or parse_cmd through read_line, which parses the text and hands the value to
 * read_start or read_cmd; writing goes through the two to_json overloads. The key names are
 * spelled out once for each direction, so a renamed or added field has to be changed in both.
 */
#include "control/commands.hpp"

#include "core/json/parser.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace tidewren::control {

namespace {

// The reader comes in as a function pointer, so both kinds of line share the same two ways to
// fail: text that is not JSON, and JSON whose fields do not fit the record. On failure the partly
// filled record is dropped and the error alone is returned.
template <class T>
json::Result<T> read_line(std::string_view line, std::optional<json::Error> (*read)(const json::Value&, T&)) {
    auto value = json::parse(line);
    if (!value)
        return value.error();
    T record;
    if (auto error = read(*value, record))
        return *error;
    return record;
}

std::optional<json::Error> read_start(const json::Value& v, StartCmd& out) {
    return json::read_record(v, "StartCmd", json::ArrayForm::accepted,
                             json::field("cmd", out.cmd), json::field("alias", out.alias),
                             json::field("deviceModel", out.device_model),
                             json::field("deviceType", out.device_type),
                             json::field("dataDir", out.data_dir),
                             json::field("downloadDir", out.download_dir),
                             json::field_or("keepFolders", out.keep_folders, false),
                             json::field_or("receiveProgress", out.receive_progress, false),
                             json::field("pin", out.pin));
}

std::optional<json::Error> read_cmd(const json::Value& v, Cmd& out) {
    // The order here is also the order of the array form, and to_json keeps to it. It is not the
    // order of the struct, where names comes before host.
    return json::read_record(v, "Cmd", json::ArrayForm::accepted, json::field("cmd", out.cmd),
                             json::field("sessionId", out.session_id),
                             json::field("fingerprint", out.fingerprint), json::field("paths", out.paths),
                             json::field("host", out.host), json::field("port", out.port),
                             json::field("names", out.names), json::field("text", out.text),
                             json::field("pin", out.pin));
}

}  // namespace

json::Result<StartCmd> parse_start_cmd(std::string_view line) {
    return read_line<StartCmd>(line, read_start);
}

json::Result<Cmd> parse_cmd(std::string_view line) {
    return read_line<Cmd>(line, read_cmd);
}

std::string to_json(const StartCmd& cmd) {
    json::Writer w;
    w.begin_object();
    w.key("cmd").string(cmd.cmd);
    w.key("alias").string(cmd.alias);
    w.key("deviceModel").string(cmd.device_model);
    w.key("deviceType").string(cmd.device_type);
    w.key("dataDir").string(cmd.data_dir);
    w.key("downloadDir").string(cmd.download_dir);
    // Leaving the key out loses nothing, since field_or reads an absent one as false.
    if (cmd.keep_folders)
        w.key("keepFolders").boolean(true);
    if (cmd.receive_progress)
        w.key("receiveProgress").boolean(true);
    if (cmd.pin)
        w.key("pin").string(*cmd.pin);
    w.end_object();
    return w.take();
}

std::string to_json(const Cmd& cmd) {
    json::Writer w;
    w.begin_object();
    w.key("cmd").string(cmd.cmd);
    if (cmd.session_id)
        w.key("sessionId").string(*cmd.session_id);
    if (cmd.fingerprint)
        w.key("fingerprint").string(*cmd.fingerprint);
    // A list that is present but empty is still written, as [], and so stays distinct from an
    // absent one.
    if (cmd.paths) {
        w.key("paths").begin_array();
        for (const auto& path : *cmd.paths)
            w.string(path);
        w.end_array();
    }
    if (cmd.host)
        w.key("host").string(*cmd.host);
    if (cmd.port)
        w.key("port").number(*cmd.port);
    if (cmd.names) {
        w.key("names").begin_array();
        for (const auto& name : *cmd.names)
            w.string(name);
        w.end_array();
    }
    if (cmd.text)
        w.key("text").string(*cmd.text);
    if (cmd.pin)
        w.key("pin").string(*cmd.pin);
    w.end_object();
    return w.take();
}

}  // namespace tidewren::control
