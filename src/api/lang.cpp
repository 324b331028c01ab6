/*
 * Chooses the response language and translates messages. Messages are written in German, and the
 * German text itself is the lookup key, so no separate message codes exist. jsonErrorHandler first
 * calls FromAcceptLanguage and then passes its result to Translate together with the message.
 */
#include "api/lang.hpp"

#include <unordered_map>

#include "core/utf8.hpp"

namespace uploader::api {

namespace {

// Built on the first call and shared afterwards. Keys and values view string literals, so they
// never dangle. A key must equal the message byte for byte, including case and final full stop: a
// message reworded elsewhere but not here reaches English clients in German, without any error.
const std::unordered_map<std::string_view, std::string_view>& messages() {
    static const std::unordered_map<std::string_view, std::string_view> table = {
        {"Anmeldung erforderlich", "Sign-in required"},
        {"API-Key hat nur Lese-Rechte (scope: read)", "This API key is read-only (scope: read)"},
        {"Zugriff von dieser Adresse ist vorübergehend gesperrt.", "Access from this address is temporarily blocked."},
        {"Zu viele Anfragen — bitte kurz warten.", "Too many requests — please wait a moment."},
        {"Rate-Limit überschritten — bitte später erneut versuchen", "Rate limit exceeded — please try again later"},
        {"ungültiger Request-Body", "Invalid request body"},
        {"name ist erforderlich", "A name is required"},
        {"username und password sind erforderlich", "Username and password are required"},
        {"ungültige Anmeldedaten", "Invalid credentials"},
        {"ungültige ID", "Invalid ID"},
        {"nicht gefunden", "Not found"},
        {"unbekannter API-Endpunkt", "Unknown API endpoint"},
        {"IP fehlt", "IP address missing"},
        {"Der Berichtsdienst ist nicht verfügbar.", "The reporting service is unavailable."},
        {"interner Serverfehler", "Internal server error"},
        {"Dieser Upload-Link ist ungültig.", "This upload link is invalid."},
        {"Dieser Upload-Link ist abgelaufen.", "This upload link has expired."},
        {"Dieser Upload-Link wurde deaktiviert.", "This upload link has been deactivated."},
        {"Name oder Passwort ist ungültig.", "Name or password is invalid."},
        {"Bitte einen Namen angeben.", "Please enter a name."},
        {"Ungültiger Dateiname.", "Invalid file name."},
        {"Ablage nicht konfiguriert.", "Storage is not configured."},
        {"Das Ablaufdatum muss in der Zukunft liegen.", "The expiry date must be in the future."},
        {"Das Zielverzeichnis muss ein absoluter Pfad sein, z. B. /daten/uploads/kunde.",
         "The target directory must be an absolute path, e.g. /data/uploads/customer."},
        {"Das Zielverzeichnis darf keine Steuerzeichen enthalten.",
         "The target directory must not contain control characters."},
        {"Diese Adresse ist nicht gesperrt.", "This address is not blocked."},
        {"Startseiten-Passwort nicht gefunden.", "Home page password not found."},
        {"unbekannte Rolle", "Unknown role"},
        {"ungültiger API-Key", "Invalid API key"},
        {"ungültiger Scope (erlaubt: read, readwrite)", "Invalid scope (allowed: read, readwrite)"},
        {"ungültiges oder abgelaufenes Token", "Invalid or expired token"},
        {"ungültiger Benutzername oder ungültiges Passwort", "Invalid user name or password"},
        {"benutzer ist deaktiviert", "This account is deactivated"},
        {"benutzername ist bereits vergeben", "That user name is already taken"},
        {"benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)",
         "The user name must be 3-32 characters long (a-z, 0-9, _, -)"},
        {"passwort muss mindestens 10 Zeichen lang sein", "The password must be at least 10 characters long"},
        {"der Administrator-Zugang kann nicht entmachtet werden",
         "The administrator account cannot be stripped of its powers"},
        {"system-benutzer können nicht verändert oder gelöscht werden", "System accounts cannot be changed or deleted"},
        {"eine zugewiesene Rolle enthält Rechte, die der Aufrufer selbst nicht besitzt",
         "One of the assigned roles carries permissions the caller does not hold"},
        {"titel darf nicht leer sein", "The title must not be empty"},
        {"Die Webhook-Adresse muss eine vollständige http- oder https-Adresse sein.",
         "The webhook address must be a complete http or https address."},
        {"Die Webhook-Adresse ist länger als 2048 Zeichen.", "The webhook address is longer than 2048 characters."},
        {"Die Webhook-Adresse darf keinen Benutzernamen und kein Passwort enthalten.",
         "The webhook address must not contain a user name or password."},
        {"Die Webhook-Adresse zeigt auf diesen Dienst selbst.", "The webhook address points at this service itself."},
        {"Die Empfängerliste ist länger als 1000 Zeichen.", "The recipient list is longer than 1000 characters."},
        {"Für den Ersteller dieses Links ist keine E-Mail-Adresse bekannt — bitte Empfänger angeben.",
         "No e-mail address is known for the creator of this link — please enter recipients."},
        {"Der Mailversand ist noch nicht eingerichtet (SMTP-Server und Absender in den Einstellungen).",
         "Sending mail is not set up yet (SMTP server and sender in the settings)."},
    };
    return table;
}

// Permission messages end in a code added at run time by RequirePermission, so the table cannot
// list them whole. The prefix must stay equal to the text used there, including the space after
// the colon.
constexpr std::string_view permissionPrefixDE = "fehlende Berechtigung: ";
constexpr std::string_view permissionPrefixEN = "Missing permission: ";

}  // namespace

std::string_view FromAcceptLanguage(std::string_view header) {
    std::size_t start = 0;
    // start may equal the size, for an empty header or after a trailing comma. find then returns
    // npos and substr yields an empty piece, which matches no language.
    while (start <= header.size()) {
        const auto comma = header.find(',', start);
        // Without a further comma the length is npos and substr takes the rest. For "fr,
        // en-GB;q=0.8" the pieces are "fr" and " en-GB;q=0.8".
        std::string_view piece = header.substr(start, comma == std::string_view::npos ? comma : comma - start);
        piece = core::TrimSpace(piece);
        // Cuts the weight, then the next line cuts the region: "en-GB;q=0.8" becomes "en-GB" and
        // then "en". When the character is absent, find returns npos and the piece stays whole.
        piece = piece.substr(0, piece.find(';'));
        piece = piece.substr(0, piece.find('-'));
        // Trimmed again because cutting at ";" can leave a space behind: "EN ;q=0.5" gives "EN "
        // and ends as "en".
        const std::string tag = core::ToLower(core::TrimSpace(piece));
        // Returns the constant and not tag, since a view of the local string would dangle. Order
        // alone decides: "de;q=0.1, en" gives German.
        if (tag == LangGerman) return LangGerman;
        if (tag == LangEnglish) return LangEnglish;
        // Needed to end the loop: npos + 1 wraps to 0, so the scan would start again at the
        // beginning and never finish.
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return LangGerman;
}

std::string Translate(std::string_view language, std::string_view text) {
    // Any language other than exactly "en" gets the German text back.
    if (language != LangEnglish) return std::string(text);
    if (const auto it = messages().find(text); it != messages().end()) return std::string(it->second);
    // Swaps the prefix and keeps the code as it is: "fehlende Berechtigung: x" becomes "Missing
    // permission: x".
    if (text.starts_with(permissionPrefixDE)) {
        return std::string(permissionPrefixEN) + std::string(text.substr(permissionPrefixDE.size()));
    }
    // An unknown message stays German instead of failing, so a missing table entry shows only in
    // the answer.
    return std::string(text);
}

}  // namespace uploader::api
