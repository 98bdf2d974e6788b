// velkor.topics: the long-form help topics of the command line.
//
// The texts are raw literals so that what is read here is exactly what the
// reader gets, blank lines and indents included.  Their layout (a lead line,
// headings between blank lines, two-space indents, continuation lines two
// further, 79 columns with Korean counted double) is what the help command
// prints as it stands: nothing here wraps, formats or substitutes.
#include "capi/capi.hpp"
#include "interp/interp.hpp"

#include <cstring>

namespace velkor::topics {
namespace {

using capi::Ref;

// Commands broken over lines carry no continuation character, with one
// exception: the firewall rule ends its first two lines with PowerShell's
// backtick.  Its first line alone is a complete command that adds an inbound
// rule allowing everything from everywhere, so it must not run by itself
// when somebody pastes line by line.
constexpr char trigger_en[] = R"text(When a photograph gets taken, and how a PLC asks for one.

    velkor watch --source rtsp://user:password@192.0.2.10:554/stream
      --server http://127.0.0.1:8010
      --trigger http --trigger-host 0.0.0.0 --trigger-port 8100
      --trigger-token example-token-change-me

Read it as: watch that camera, and when something outside says "now", take a
picture at that moment and send it to the server.

It is one command, broken over four lines to fit: type it as one line, since
pasted as it stands each line would run on its own. The user name, password
and token are examples; use your own.

  --source          which camera to watch
  --server          where to send what was read
  --trigger         what decides "now"
  --trigger-host    who is allowed to say it
  --trigger-port    which door they knock on
  --trigger-token   the key to that door

THE LAST FOUR ARE ONE DECISION

--trigger takes one of three values, and only the third needs the rest:

  --trigger key          when you press Enter; for trying it out
  --trigger interval:5   every five seconds; for trying it out
  --trigger http         when something sends a signal; for real gates

Choosing http raises the question of how that signal reaches this machine,
and the other three flags are the answer. With key or interval, none of them
is needed.

0.0.0.0 IS NOT AN ADDRESS

It means anybody. 0.0.0.0 stands for every network interface of this
machine, so the trigger answers on all of its addresses, and that is why
anything on the network can knock. With --trigger-host left out, the trigger
listens only to this machine, so a PLC can never reach it: the default is the
locked one.

  --trigger-host left out   only this machine can knock
  --trigger-host 0.0.0.0    anything on the network can knock

That is why --trigger-token travels with it: the moment the door opens to
the network, it needs a key. Make the token long and random.

8100 AND 8010 ARE DIFFERENT DOORS

  8100   signals coming in, from the PLC to this machine
  8010   results going out, from this machine to the server

The numbers look alike and get swapped. --trigger-port is the first one;
--server carries the second.

WHAT THE PLC ACTUALLY SENDS

In these examples this machine is 192.0.2.20. The PLC sends an HTTP POST to
port 8100 of this machine, at the path /, with the token in the Authorization
header:

  POST http://192.0.2.20:8100/
  Authorization: Bearer example-token-change-me

Any path is accepted, and no body is needed. A reply of 202 means the knock
was accepted, not that a container was read. A controller that cannot set
headers may put the token in the query string instead, as the parameter
token:

  POST http://192.0.2.20:8100/?token=example-token-change-me

A token in the query string is part of the address, so proxies and servers
on the way write it into their logs. Prefer the header wherever the
controller can set one.

OPEN THE FIREWALL. THIS IS WHERE IT USUALLY STOPS

--check reports the trigger as reachable at 192.0.2.20:8100. That only means
the port opened on this machine. Whether anything on the network can get to
it is a separate question, and on Windows the answer is usually no until you
say so. Add an inbound rule to Windows Defender Firewall, in a PowerShell
window run as administrator:

  New-NetFirewallRule -DisplayName "velkor trigger 8100" -Direction Inbound `
    -Protocol TCP -LocalPort 8100 -Profile Any -Action Allow `
    -RemoteAddress 192.0.2.0/24

The backticks make the three lines one command, even pasted line by line.
Put your own network in place of 192.0.2.0/24, and keep -RemoteAddress so
that only the local network gets in.

CHECK IT WITH A BROWSER FIRST

From the machine the PLC will live on, open http://192.0.2.20:8100/ in a
browser. A line of text means the network and the firewall are out of the
way. That GET answers without a token and photographs nothing; it exists for
this check. If it does not answer, configuring the PLC will not help.

Then send a real signal from that same machine:

  velkor fake-plc --to http://192.0.2.20:8100
    --token example-token-change-me --key

This too is one command: type it as one line. Running the fake PLC on the
machine where velkor itself runs proves nothing: its signal never crosses
the firewall.

START HERE INSTEAD

Drop the network trigger flags and get a picture first:

  velkor watch --source webcam:0 --server http://127.0.0.1:8010 --trigger key

Every Enter takes one picture. Once readings appear on the dashboard, the
command at the top of this page is the same thing, with the Enter key handed
to a PLC.
)text";

constexpr char trigger_ko[] = R"text(언제 사진을 찍는가, 그리고 PLC 가 그것을 어떻게 요청하는가.

    velkor watch --source rtsp://user:password@192.0.2.10:554/stream
      --server http://127.0.0.1:8010
      --trigger http --trigger-host 0.0.0.0 --trigger-port 8100
      --trigger-token example-token-change-me

이 명령을 풀어 말하면, 지정한 카메라를 지켜보다가 외부에서 "지금"이라는
신호가 오면 그 순간 사진을 찍어 서버로 보내라는 뜻이다.

화면 폭에 맞춰 네 줄로 나누어 적었지만 명령 하나다. 그대로 붙여 넣으면 줄마다
따로 실행되므로, 한 줄로 이어서 입력한다. 사용자 이름, 비밀번호, 토큰은
예시이니 실제 값으로 바꿔 쓴다.

  --source          어느 카메라를 지켜볼지
  --server          판독 결과를 어디로 보낼지
  --trigger         무엇이 "지금"을 정할지
  --trigger-host    누가 그 신호를 보낼 수 있는지
  --trigger-port    어느 문으로 접속하면 되는지
  --trigger-token   그 문의 열쇠

뒤의 넷은 한 덩어리다

--trigger 는 세 가지 값 중 하나를 받고, 나머지 플래그는 셋째 값에만 필요하다:

  --trigger key          Enter 키를 누를 때 (시험용)
  --trigger interval:5   5초마다 (시험용)
  --trigger http         외부에서 신호를 보낼 때 (실제 게이트 운영용)

http 를 고르면 그 신호가 어떻게 이 컴퓨터까지 오는가 하는 문제가 생기는데,
나머지 세 플래그가 바로 그 답이다. key 나 interval 을 쓸 때는 셋 다 필요 없다.

0.0.0.0 은 주소가 아니다

"누구든"이라는 뜻이다. 0.0.0.0 은 이 컴퓨터의 모든 네트워크 인터페이스를
가리키므로, 트리거는 어느 인터페이스로 들어온 요청이든 받는다. 네트워크의 어느
장비에서든 접속할 수 있는 것은 이 때문이다. --trigger-host 를 생략하면 트리거는
이 컴퓨터에서 보낸 요청만 받으므로 PLC 에서는 접속할 수 없다. 즉 기본값은 외부
접속을 막아 둔 안전한 설정이다.

  --trigger-host 생략       이 컴퓨터에서만 접속할 수 있다
  --trigger-host 0.0.0.0    네트워크의 어느 장비에서든 접속할 수 있다

문을 네트워크 쪽으로 여는 순간 열쇠가 필요해진다. 그래서
--trigger-host 0.0.0.0 에는 --trigger-token 을 함께 지정한다. 토큰은 충분히 긴
무작위 문자열로 정한다.

8100 과 8010 은 다른 문이다

  8100   들어오는 신호: PLC 에서 이 컴퓨터로
  8010   나가는 결과: 이 컴퓨터에서 서버로

두 번호가 비슷해서 서로 바꿔 적는 일이 잦다. 앞의 것은 --trigger-port 에, 뒤의
것은 --server 에 들어간다.

PLC 가 실제로 보내는 것

아래 예에서 velkor 를 실행하는 컴퓨터의 주소는 192.0.2.20 이다. PLC 는 이
컴퓨터의 8100번 포트로 HTTP POST 요청을 보낸다. 경로는 / 이고, 토큰은
Authorization 헤더에 담는다:

  POST http://192.0.2.20:8100/
  Authorization: Bearer example-token-change-me

경로는 아무것이나 써도 되고, 본문은 없어도 된다. 202 응답은 요청을 접수했다는
뜻일 뿐, 컨테이너를 판독했다는 뜻이 아니다. 헤더를 설정할 수 없는 컨트롤러라면
대신 쿼리 문자열의 token 매개변수로 토큰을 보내도 된다:

  POST http://192.0.2.20:8100/?token=example-token-change-me

다만 쿼리 문자열에 넣은 토큰은 주소의 일부라서, 거쳐 가는 프록시와 웹 서버의
로그에 그대로 남는다. 컨트롤러가 헤더를 설정할 수 있다면 헤더 방식을 쓴다.

방화벽을 연다. 대개 여기서 막힌다

--check 가 트리거에 192.0.2.20:8100 으로 접속할 수 있다고 알려 주더라도, 그것은
이 컴퓨터에서 포트가 열렸다는 뜻일 뿐이다. 네트워크의 다른 장비가 거기까지
들어올 수 있는지는 별개의 문제이고, Windows 에서는 따로 허용하기 전까지 대개
막혀 있다. 관리자 권한으로 실행한 PowerShell 에서 Windows Defender 방화벽에
인바운드 규칙을 추가한다:

  New-NetFirewallRule -DisplayName "velkor trigger 8100" -Direction Inbound `
    -Protocol TCP -LocalPort 8100 -Profile Any -Action Allow `
    -RemoteAddress 192.0.2.0/24

줄 끝의 백틱(`)이 세 줄을 한 명령으로 잇는다. 한 줄씩 붙여 넣어도 마찬가지다.
192.0.2.0/24 는 실제 로컬 네트워크 대역으로 바꾸고, -RemoteAddress 는 지우지
말고 남겨 둔다. 그래야 로컬 네트워크에서만 들어올 수 있다.

먼저 브라우저로 확인한다

PLC 가 연결될 네트워크에 있는 컴퓨터에서 브라우저로 http://192.0.2.20:8100/
주소를 열어 본다. 텍스트 한 줄이 보이면 네트워크와 방화벽에는 문제가 없다는
뜻이다. 이 GET 요청에는 토큰 없이도 응답이 오고, 사진은 찍히지 않는다. 바로 이
확인을 위해 마련된 기능이다. 응답이 없으면 PLC 를 설정해 봐야 소용없다.

그다음 같은 컴퓨터에서 실제 신호를 보낸다:

  velkor fake-plc --to http://192.0.2.20:8100
    --token example-token-change-me --key

이것도 두 줄로 나누어 적었을 뿐 명령 하나이므로, 한 줄로 이어서 입력한다.
모의 PLC 를 velkor 가 실행 중인 컴퓨터에서 돌리면 아무것도 확인할 수 없다. 그
신호는 방화벽을 거치지 않기 때문이다.

여기서부터 시작한다

처음에는 트리거의 네트워크 플래그를 빼고, 사진이 찍히는지부터 확인한다:

  velkor watch --source webcam:0 --server http://127.0.0.1:8010 --trigger key

Enter 키를 누를 때마다 사진이 한 장 찍힌다. 대시보드에 판독 결과가 나타나기
시작하면 이 페이지 맨 위의 명령으로 넘어가면 된다. 그 명령이 하는 일도 이것과
같고, Enter 키를 누르는 역할만 PLC 가 맡는다.
)text";

constexpr char webhook_en[] = R"text(Pushing every result somewhere, instead of waiting to be asked.

Without a webhook the server's API is pull-only: the gate system has to poll,
asking again and again whether anything new was read. With one, the server
posts each result as it happens, so a barrier or a TOS (terminal operating
system) hears about a container the moment it is read.

TRY IT WITH TWO TERMINALS

A webhook cannot be tested alone; something has to be listening first.

Terminal 1, the receiving side:

  velkor fake-gate --port 9000

Terminal 2, the sending side:

  velkor server stop --port 8010
  velkor server start --daemon --port 8010
    --webhook http://127.0.0.1:9000/hook

The start command is broken here only to fit: type it as one line. The fake
gate prints what arrives, including whether the token came with it, which is
the part that is usually wrong. The stop is needed: --webhook is read at
start-up and cannot be attached to a server that is already running.

THE SETTINGS

Six settings shape the webhook. Two are flags on server start:

  --webhook URL             where to POST every result
  --webhook-token TOKEN     a Bearer token sent with those posts, so that the
                            receiver can tell they came from this server (not
                            the same as --token, which guards this server)

The other four have no flag; set them in the environment or in a
configuration file:

  Variable                          Default       Meaning
  VELKOR_SERVER_WEBHOOK_EVENTS      read,review   which events to send
  VELKOR_SERVER_WEBHOOK_TIMEOUT     5.0           seconds per attempt
  VELKOR_SERVER_WEBHOOK_RETRIES     2             attempts after the first
  VELKOR_SERVER_WEBHOOK_VERIFY_TLS  true          off only for a private CA

The read event fires when a container is read, review when a human corrects
one. Sending only read is common where the downstream system cannot tell the
difference: set VELKOR_SERVER_WEBHOOK_EVENTS to read.

Raise the retries on a flaky link, but each retry holds the request:
timeout x (retries + 1) is the worst case before a result is given up on.
With the defaults that is 5.0 x 3 = 15 seconds.

Turn verify_tls off only for a private certificate authority. Against a
public endpoint it removes the only thing proving that you are talking to it.

  velkor help settings   the VELKOR_SERVER_ rule in general
  velkor config          every setting and the value in force
)text";

constexpr char webhook_ko[] = R"text(결과가 나올 때마다 어딘가로 밀어 보낸다. 물어보기를 기다리지 않는다.

웹훅이 없으면 서버의 API 는 풀(pull) 방식뿐이라, 게이트 시스템이 새 판독
결과가 있는지 계속 폴링해야 한다. 웹훅을 설정하면 판독 결과가 나오는 즉시
서버가 보내 준다. 그래서 차단기나 TOS(터미널 운영 시스템)는 컨테이너를 판독한
바로 그 순간 결과를 받는다.

터미널 두 개로 시험한다

웹훅은 혼자서는 시험할 수 없다. 받는 쪽이 먼저 요청을 기다리고 있어야 한다.

터미널 창 1, 받는 쪽:

  velkor fake-gate --port 9000

터미널 창 2, 보내는 쪽:

  velkor server stop --port 8010
  velkor server start --daemon --port 8010
    --webhook http://127.0.0.1:9000/hook

server start 명령은 화면 폭에 맞추려고 두 줄로 나누어 적었을 뿐이니, 한 줄로
이어서 입력한다. 모의 게이트는 받은 내용을 출력하고, 토큰이 함께 왔는지도
보여 준다. 흔히 잘못되는 곳이 바로 이 부분이다. server stop 을 먼저 실행하는
이유는 서버가 시작할 때만 --webhook 을 읽기 때문이다. 이미 실행 중인 서버에
웹훅을 나중에 붙일 수는 없다.

설정

웹훅과 관련된 설정은 여섯 가지다. 그중 두 가지는 server start 의 플래그다:

  --webhook URL             모든 결과를 POST 로 보낼 주소
  --webhook-token TOKEN     그 POST 요청에 함께 보내는 Bearer 토큰. 받는
                            쪽이 이 서버에서 온 요청인지 확인할 수 있게
                            한다. 이 서버 자체를 보호하는 --token 과는
                            다르다.

나머지 네 가지는 플래그가 없으므로 환경변수나 설정 파일로 지정한다:

  환경변수                          기본값        설명
  VELKOR_SERVER_WEBHOOK_EVENTS      read,review   보낼 이벤트
  VELKOR_SERVER_WEBHOOK_TIMEOUT     5.0           시도당 제한 시간(초)
  VELKOR_SERVER_WEBHOOK_RETRIES     2             첫 시도 이후 재시도 횟수
  VELKOR_SERVER_WEBHOOK_VERIFY_TLS  true          사설 CA 를 쓸 때만 끈다

read 이벤트는 컨테이너를 판독했을 때, review 이벤트는 사람이 판독 결과를
수정했을 때 발생한다. 받는 쪽 시스템이 둘을 구분하지 못하면 read 만 보내는
경우가 많다. 그때는 VELKOR_SERVER_WEBHOOK_EVENTS 를 read 로 설정한다.

연결이 불안정하면 재시도 횟수를 늘린다. 다만 재시도할 때마다 요청이 제한
시간만큼 더 붙잡혀 있으므로, 결과 전송을 포기하기까지 최악의 경우
timeout x (retries + 1) 만큼 걸린다. 기본값으로 계산하면 5.0 x 3 = 15초다.

verify_tls 는 사설 인증 기관(CA)을 쓸 때만 끈다. 공개 엔드포인트로 보낼 때
끄면, 접속한 상대가 정말 그 엔드포인트인지 확인할 유일한 수단을 없애는 셈이다.

  velkor help settings   VELKOR_SERVER_ 환경변수 규칙 전반
  velkor config          모든 설정과 현재 적용되는 값
)text";

constexpr char settings_en[] = R"text(Every server setting, and the places one can come from.

A server setting can come from four places, each overriding the ones before
it. Later wins:

  1. the built-in default
  2. a YAML file, if --config names one
  3. the environment variable VELKOR_SERVER_<NAME>
  4. a command-line flag, where one exists

So a flag beats everything, and the environment beats the file.

THE ENVIRONMENT RULE

Take any setting name, upper-case it and put VELKOR_SERVER_ in front:

  webhook_retries     ->  VELKOR_SERVER_WEBHOOK_RETRIES
  review_confidence   ->  VELKOR_SERVER_REVIEW_CONFIDENCE
  max_upload_mb       ->  VELKOR_SERVER_MAX_UPLOAD_MB

The rule reaches every setting, including the many that have no flag. Lists
are comma-separated, for example read,review. Booleans accept 1, true, yes
and on.

Two commands show what the server will actually use:

  velkor config         every setting and the value in force
  velkor config --env   the same, as environment-variable names

A YAML file may be flat or grouped into sections; both are read the same
way. A key that is not a setting is an error rather than ignored, because a
typo in a configuration file would otherwise be a setting that silently
never applied.
)text";

constexpr char settings_ko[] = R"text(서버 설정 전부, 그리고 값이 올 수 있는 자리들.

서버 설정의 값은 다음 네 곳에서 올 수 있고, 뒤에 오는 곳의 값이 앞의 값을
덮어쓴다. 번호가 클수록 우선한다:

  1. 내장 기본값
  2. YAML 파일(--config 로 지정했을 때)
  3. 환경변수 VELKOR_SERVER_<이름>
  4. 명령줄 플래그(그 설정에 플래그가 있을 때)

즉 플래그가 가장 우선하고, 환경변수는 파일보다 우선한다.

환경변수 규칙

어떤 설정이든 그 이름을 대문자로 바꾸고 앞에 VELKOR_SERVER_ 를 붙이면 된다:

  webhook_retries     ->  VELKOR_SERVER_WEBHOOK_RETRIES
  review_confidence   ->  VELKOR_SERVER_REVIEW_CONFIDENCE
  max_upload_mb       ->  VELKOR_SERVER_MAX_UPLOAD_MB

이 규칙은 플래그가 없는 많은 설정을 포함해 모든 설정에 적용된다. 목록 값은
쉼표로 구분하고(예: read,review), 불리언 값에는 1, true, yes, on 을 쓸 수 있다.

서버가 실제로 쓸 값은 다음 두 명령으로 확인한다:

  velkor config         모든 설정과 현재 적용되는 값
  velkor config --env   같은 내용을 환경변수 이름으로

YAML 파일은 키를 한 단계로 나열해도 되고 섹션으로 묶어도 된다. 어느 쪽이든
똑같이 읽어 들인다. 설정 이름이 아닌 키는 무시하지 않고 오류로 처리한다. 그러지
않으면 오타 하나 때문에 그 설정이 아무 경고 없이 적용되지 않은 채로 남기
때문이다.
)text";

// Interned strs are spelt str_ and what they hold.
struct State : capi::ModuleState<State> {
    Ref str_TOPICS, str_SUMMARY;  // names of the tables, read from the globals at each call
    Ref str_ko;                   // the one language value that selects Korean
    Ref str_get;                  // method name, for tables rebound to something not a dict
    Ref no_summary;               // ("", ""), what summary() finds for an unknown name

    int visit(auto&& f) { return f(no_summary); }
};

constexpr capi::Interned<State> interned[] = {
    {&State::str_TOPICS, "TOPICS"}, {&State::str_SUMMARY, "SUMMARY"},
    {&State::str_ko, "ko"},         {&State::str_get, "get"}};


// `pair[1] if lang == "ko" else pair[0]`, handing back the very object held.
PyObject* pick(const State& st, PyObject* pair, PyObject* lang) {
    const int korean = interp::equals(lang, st.str_ko.get());
    if (korean < 0) return nullptr;
    if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) > korean)
        return capi::borrow(PyTuple_GET_ITEM(pair, korean)).release();
    Ref index = capi::steal(PyLong_FromLong(korean));
    return index ? PyObject_GetItem(pair, index.get()) : nullptr;
}

PyObject* names(PyObject* module) {
    Ref table = interp::global(module, State::of(module).str_TOPICS.get());
    if (!table) return nullptr;
    Ref keys = capi::steal(PyDict_CheckExact(table.get()) ? PyDict_Keys(table.get())
                                                           : PySequence_List(table.get()));
    if (!keys || PyList_Sort(keys.get()) < 0) return nullptr;
    return keys.release();
}

PyObject* text(PyObject* module, PyObject* name, PyObject* lang) {
    const State& st = State::of(module);
    Ref table = interp::global(module, st.str_TOPICS.get());
    if (!table) return nullptr;
    Ref pair = interp::mapping_get(table.get(), name, nullptr, st.str_get.get());
    if (!pair) return nullptr;
    if (pair.get() == Py_None) return pair.release();
    return pick(st, pair.get(), lang);
}

PyObject* summary(PyObject* module, PyObject* name, PyObject* lang) {
    const State& st = State::of(module);
    Ref table = interp::global(module, st.str_SUMMARY.get());
    if (!table) return nullptr;
    Ref pair = interp::mapping_get(table.get(), name, st.no_summary.get(), st.str_get.get());
    if (!pair) return nullptr;
    return pick(st, pair.get(), lang);
}

constexpr capi::Param lookup_params[] = {{"name", "str"}, {"lang", "str", "en"}};

constexpr capi::FunctionSpec functions[] = {
    {.name = "names", .params = {}, .impl = capi::impl<names>, .returns = "list[str]"},
    {.name = "text", .params = lookup_params, .impl = capi::impl<text>, .returns = "str | None",
     .doc = "The topic in the language asked for, or None if there is no such topic."},
    {.name = "summary", .params = lookup_params, .impl = capi::impl<summary>, .returns = "str"},
};

struct Topic {
    const char* name;
    const char* en_const;
    const char* en;
    const char* ko_const;
    const char* ko;
    const char* en_summary;
    const char* ko_summary;
};

// In the tables' insertion order, which is not the order names() lists.
constexpr Topic topics[] = {
    {"trigger", "TRIGGER_EN", trigger_en, "TRIGGER_KO", trigger_ko,
     "when a photograph gets taken, and how a PLC asks for one",
     "언제 사진을 찍는가, PLC 가 그것을 어떻게 요청하는가"},
    {"webhook", "WEBHOOK_EN", webhook_en, "WEBHOOK_KO", webhook_ko,
     "pushing every result somewhere as it happens",
     "결과가 나올 때마다 어딘가로 밀어 보내기"},
    {"settings", "SETTINGS_EN", settings_en, "SETTINGS_KO", settings_ko,
     "every server setting and where a value can come from",
     "서버 설정 전부와 값이 올 수 있는 자리"},
};

Ref utf8(const char* s) { return capi::steal(PyUnicode_DecodeUTF8(s, std::strlen(s), "strict")); }

// The pair (English, Korean) of two new texts.
Ref pair_of(const char* en, const char* ko) {
    Ref a = utf8(en);
    Ref b = a ? utf8(ko) : Ref();
    return b ? interp::tuple(a, b) : Ref();
}

int exec(PyObject* module, State& st) {
    st.no_summary = pair_of("", "");
    Ref table = st.no_summary ? capi::steal(PyDict_New()) : Ref();
    Ref summaries = table ? capi::steal(PyDict_New()) : Ref();
    if (!summaries) return -1;
    for (const Topic& t : topics) {
        // The constants and the table's pair hold the same two objects.
        Ref texts = pair_of(t.en, t.ko);
        if (!texts) return -1;
        if (!capi::add_object(module, t.en_const, capi::borrow(PyTuple_GET_ITEM(texts.get(), 0))) ||
            !capi::add_object(module, t.ko_const, capi::borrow(PyTuple_GET_ITEM(texts.get(), 1))) ||
            PyDict_SetItemString(table.get(), t.name, texts.get()) < 0)
            return -1;
        Ref line = pair_of(t.en_summary, t.ko_summary);
        if (!line || PyDict_SetItemString(summaries.get(), t.name, line.get()) < 0) return -1;
    }
    return capi::add_object(module, "TOPICS", table) &&
                   capi::add_object(module, "SUMMARY", summaries)
               ? 0
               : -1;
}

constexpr capi::ModuleSpec<State> spec{
    .doc = R"doc(Long-form help topics of the velkor command line, in English and Korean.

The --help output of the command line is a reference table: every flag
on it, correctly, one line each.  That is the right shape for somebody
who already knows what they are building and the wrong shape for
somebody meeting the thing for the first time: a watch command with
seven flags, every one documented, read as impossible, because four of
the seven begin with --trigger and nothing on the page said those four
are one idea.

So the topics are narratives, not tables.  They sit next to the flag
lists rather than inside them: pushing prose into an epilog would cost
the table its scannability and the prose its room.

The Korean texts live here in full rather than going through LINES, the
line-by-line translation table of the i18n module.  That table matches
one line at a time, which is right for the one-line help strings of
options and wrong for paragraphs: after one edit to an English
paragraph the Korean would fall back to English a sentence at a time,
with nobody noticing until a customer reads half a page of English.

Command lines inside the texts must be real: each one must parse
against the command line's actual options.

names() lists the topics; text(name, lang) and summary(name, lang) fetch
a topic and its one-line summary, in Korean for lang "ko" and in
English for anything else.)doc",
    .functions = functions, .interned = interned, .exec = exec};

}  // namespace
}  // namespace velkor::topics

CAPI_MODULE(velkor, topics, velkor::topics::spec)
