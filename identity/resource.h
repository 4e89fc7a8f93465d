// Resource identifiers of the server DLL.
#pragma once

#define IDR_ULMKORDEXAPODLL 101  // "REGISTRY": the AppID script
#define IDR_ULMKORDEXAPO 102     // "REGISTRY": the class script
