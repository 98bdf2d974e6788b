TRIGGER_EN: str
TRIGGER_KO: str
WEBHOOK_EN: str
WEBHOOK_KO: str
SETTINGS_EN: str
SETTINGS_KO: str

TOPICS: dict[str, tuple[str, str]]
SUMMARY: dict[str, tuple[str, str]]

def names() -> list[str]: ...
# Only lang="ko" selects Korean; every other value gives English.
def text(name: str, lang: str = "en") -> str | None: ...
def summary(name: str, lang: str = "en") -> str: ...
