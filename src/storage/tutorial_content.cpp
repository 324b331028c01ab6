// The demo tutorial: each step explains one file of this code base (code_ref).
#include "storage/seed.hpp"

namespace uploader::storage {

namespace {

constexpr const char* kWelcome = R"md(Dieser Uploader ist sein eigenes Lehrbeispiel: Alles, was du hier siehst, steckt in **einer einzigen ausführbaren Datei**. Das C++-Programm (C++23, gebaut mit CMake und Ninja) bringt den HTTP-Server (Boost.Beast), die SQLite-Datenbank und die fertig gebaute Weboberfläche mit – die Dateien aus `frontend/dist` werden beim Build in das Programm eingebettet.

Der Einstieg ist `src/main.cpp`: Optionen lesen, `config.json` laden, Datenbank öffnen und seeden, Services verdrahten, lauschen.

In den nächsten Schritten lernst du:

1. die Schichtenarchitektur des Backends,
2. Login und JWT,
3. Rollen und Permissions (RBAC),
4. die API-Service-Klassen des Frontends,
5. Build, Single Binary und Betrieb als Systemdienst.)md";

constexpr const char* kArchitecture = R"md(Das Backend ist in vier Schichten aufgeteilt, und jede ruft nur die darunterliegende auf:

- **Routing und Request-Prüfungen** (`src/api/routes.cpp`, `src/api/middlewares/`): Pfade, IP-Sperren, Rate-Limits, Login- und Permission-Prüfung.
- **Controller**: lesen den JSON-Body, rufen genau einen Service auf und schreiben die JSON-Antwort.
- **Services**: enthalten die Geschäftsregeln und kennen kein HTTP.
- **Repositories**: enthalten jeden Datenbankzugriff, immer mit gebundenen Parametern.

Ein Request läuft also `Route → Middleware → Controller → Service → Repository → SQLite` und die Antwort denselben Weg zurück:

```
GET /api/v1/tutorial/steps
  → Middleware (Login optional)
  → TutorialController::ListSteps
  → TutorialService::ListSteps
  → TutorialRepository::FindAllSteps → SQLite
```

Ein neues Feature baust du von innen nach außen: zuerst das Datenmodell in `src/domain`, dann das Repository, den Service mit seinen Regeln, den Controller und zuletzt die Route.)md";

constexpr const char* kLoginJWT = R"md(Beim Login prüft der `AuthService` das Passwort gegen den gespeicherten argon2id-Hash – das Klartext-Passwort wird nie gespeichert. Stimmt es, stellt er ein Access-Token (JWT, HS256) aus, signiert mit dem `jwt_secret` aus der `config.json`.

Die Weboberfläche hängt das Token an jeden Request an:

```
Authorization: Bearer eyJhbGciOiJIUzI1NiIs...
```

Antwortet der Server mit **401**, ist das Token abgelaufen oder ungültig: Die Oberfläche meldet dich ab und schickt dich zum Login. Probiere es aus – melde dich ab und wieder an.)md";

constexpr const char* kRBAC = R"md(Rechte hängen an Rollen, Rollen an Benutzern. Der Stift-Button an diesem Schritt ruft

```
PUT /api/v1/tutorial/steps/:id
```

auf. Die Route verlangt die Permission `edit_tutorial`; die Middleware in `src/api/middlewares/auth.cpp` prüft sie, bevor der Controller überhaupt läuft.

- Als **Administrator** (Rolle `admin`, alle Permissions) darfst du den Schritt bearbeiten.
- Als **normaler Benutzer** (Rolle `user`) bekommst du **403 Forbidden**.

Melde dich mit beiden Konten an und vergleiche.)md";

constexpr const char* kAPIServices = R"md(Die Weboberfläche ruft nirgends direkt `fetch()` auf. Jede Seite spricht die API über einen gemeinsamen Client an, die Funktion `api()` in `frontend/src/lib/api.js`, die

- das Access-Token anhängt,
- Fehlerantworten in **einen** Fehlertyp (`ApiError`) mit der Meldung des Servers übersetzt,
- bei **401** abmeldet und zum Login weiterleitet.

```js
const steps = await api('GET', '/tutorial/steps');
```

So bleibt jede Komponente frei von HTTP-Details.)md";

constexpr const char* kDatabaseWrite = R"md(Der Button „Als erledigt markieren“ schreibt deinen Fortschritt in die Datenbank:

1. `POST /api/v1/tutorial/steps/:id/complete` – nur mit Login erreichbar.
2. Der Controller liest die ID und ruft den `TutorialService` auf.
3. Der Service prüft, ob der Schritt existiert (sonst 404).
4. Das Repository (`src/storage/repositories/tutorial_repository.cpp`) legt eine Zeile in `tutorial_progresses` an oder aktualisiert sie, in **einer** Anweisung:

```sql
INSERT INTO tutorial_progresses (user_id, step_id, completed_at, ...)
VALUES (?, ?, ?, ...)
ON CONFLICT (user_id, step_id) DO UPDATE SET completed_at = excluded.completed_at;
```

Markiere diesen Schritt als erledigt und lade die Seite neu – der Haken bleibt.)md";

constexpr const char* kBuildDeploy = R"md(Der `Makefile` fasst die Build-Kette zusammen:

1. Abhängigkeiten prüfen (`scripts/install-deps`, `npm audit` für das Frontend),
2. die Weboberfläche bauen (`npm run build` → `frontend/dist`),
3. auf bekannte Schwachstellen prüfen,
4. das Programm mit CMake und Ninja bauen – die Weboberfläche wird dabei eingebettet:

```
make build        # build/uploader
```

Für ein anderes System (z. B. arm64) baust du auf einem passenden Debian-Rechner oder mit einer Cross-Toolchain. Beim ersten Start legt das Programm `config.json` (mit generierten Secrets) und die Datenbank im Datenverzeichnis an. Im Betrieb läuft es als systemd-Dienst (`Type=notify` mit Watchdog):

```
ExecStart=/opt/uploader/uploader -data /var/lib/uploader
```)md";

}  // namespace

std::vector<domain::TutorialStep> TutorialSteps() {
    auto step = [](std::int64_t position, const char* slug, const char* title, const char* codeRef, bool interactive,
                   const char* body) {
        domain::TutorialStep s;
        s.Position = position;
        s.Slug = slug;
        s.Title = title;
        s.CodeRef = codeRef;
        s.Interactive = interactive;
        s.Body = body;
        return s;
    };
    return {
        step(1, "welcome", "Willkommen im Uploader", "src/main.cpp", false, kWelcome),
        step(2, "architecture", "Die Schichtenarchitektur des Backends", "src/api/routes.cpp", false, kArchitecture),
        step(3, "login-jwt", "Login & JWT — probiere es aus", "src/services/auth_service.cpp", true, kLoginJWT),
        step(4, "rbac", "RBAC — Rollen und Permissions live erleben", "src/api/middlewares/auth.cpp", true, kRBAC),
        step(5, "api-services", "Frontend: API-Service-Klassen statt fetch()", "frontend/src/lib/api.js", false,
             kAPIServices),
        step(6, "database-write", "In die Datenbank schreiben — dein Fortschritt",
             "src/storage/repositories/tutorial_repository.cpp", true, kDatabaseWrite),
        step(7, "build-deploy", "Build, Single Binary & Service-Betrieb", "Makefile", false, kBuildDeploy),
    };
}

}  // namespace uploader::storage
