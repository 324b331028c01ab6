#pragma once

#include "core/error.hpp"

namespace uploader {

// Sentinel errors of the services, declared in one place so that the API's error mapping can compare
// their identities without depending on every service. Services return these (possibly wrapped).

// Upload links.
inline constexpr Sentinel ErrLinkInvalid{"Dieser Upload-Link ist ungültig."};
inline constexpr Sentinel ErrLinkExpired{"Dieser Upload-Link ist abgelaufen."};
inline constexpr Sentinel ErrLinkDisabled{"Dieser Upload-Link wurde deaktiviert."};
inline constexpr Sentinel ErrExpiryInPast{"Das Ablaufdatum muss in der Zukunft liegen."};

// Storage paths.
inline constexpr Sentinel ErrInvalidFileName{"Ungültiger Dateiname."};
inline constexpr Sentinel ErrTargetDirNotAbsolute{
    "Das Zielverzeichnis muss ein absoluter Pfad sein, z. B. /daten/uploads/kunde."};
inline constexpr Sentinel ErrTargetDirControl{"Das Zielverzeichnis darf keine Steuerzeichen enthalten."};

// Self-service codes.
inline constexpr Sentinel ErrStartDenied{"Name oder Passwort ist ungültig."};
inline constexpr Sentinel ErrNameRequired{"Bitte einen Namen angeben."};
inline constexpr Sentinel ErrCodeNotFound{"Startseiten-Passwort nicht gefunden."};

// Authentication, tokens and API keys.
inline constexpr Sentinel ErrInvalidCredentials{"ungültiger Benutzername oder ungültiges Passwort"};
inline constexpr Sentinel ErrUserDisabled{"benutzer ist deaktiviert"};
inline constexpr Sentinel ErrInvalidToken{"ungültiges oder abgelaufenes Token"};
inline constexpr Sentinel ErrInvalidAPIKey{"ungültiger API-Key"};
inline constexpr Sentinel ErrInvalidScope{"ungültiger Scope (erlaubt: read, readwrite)"};

// Users and roles.
inline constexpr Sentinel ErrInvalidUsername{"benutzername muss 3-32 Zeichen lang sein (a-z, 0-9, _, -)"};
inline constexpr Sentinel ErrPasswordTooShort{"passwort muss mindestens 10 Zeichen lang sein"};
inline constexpr Sentinel ErrUsernameTaken{"benutzername ist bereits vergeben"};
inline constexpr Sentinel ErrUnknownRole{"unbekannte Rolle"};
inline constexpr Sentinel ErrSystemUserImmutable{"system-benutzer können nicht verändert oder gelöscht werden"};
inline constexpr Sentinel ErrPrivilegeEscalation{
    "eine zugewiesene Rolle enthält Rechte, die der Aufrufer selbst nicht besitzt"};
inline constexpr Sentinel ErrAdminDemotion{"der Administrator-Zugang kann nicht entmachtet werden"};

// IP blocks.
inline constexpr Sentinel ErrNotBlocked{"Diese Adresse ist nicht gesperrt."};

// Tutorial.
inline constexpr Sentinel ErrTitleEmpty{"titel darf nicht leer sein"};

}  // namespace uploader
